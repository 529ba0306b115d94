#pragma once
// Two records that keep viewers from flooding the local user with consent prompts:
// - Cooldowns: after a consent request ends badly, the device (and, for unknown devices, the
//   address) waits before it may ask again; the wait doubles while refusals follow each other.
// - FloodGuard: counts bad endings of unknown devices over all of them; too many within its
//   window lock every unknown device out for a growing while.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/host_time.hpp"
#include "host/admission/net_address.hpp"

namespace ryn::host::admission {

class Cooldowns {
public:
    static constexpr std::size_t kCap = 2048;

    explicit Cooldowns(base::Duration cooldown) : cooldown_(cooldown) {}

    std::optional<base::Duration> remaining(const Fingerprint& device, const std::optional<IpAddress>& address,
                                      base::Instant now) const;
    void register_refusal(const Fingerprint& device, const std::optional<IpAddress>& address, base::Instant now);
    void clear(const Fingerprint& device, const std::optional<IpAddress>& address);

    std::size_t size() const;

private:
    struct Key {
        bool is_device = true;
        Fingerprint device{};
        IpAddress address;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return k.is_device ? FingerprintHash{}(k.device) : ~IpAddressHash{}(k.address);
        }
    };
    struct Entry {
        base::Instant until;
        base::Instant last;
        std::uint32_t strikes = 0;
    };
    static Key device_key(const Fingerprint& f) { return Key{true, f, {}}; }
    static Key address_key(const IpAddress& a) { return Key{false, {}, a}; }
    void register_key(const Key& key, base::Instant now);

    const base::Duration cooldown_;
    mutable std::mutex mu_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
};

class FloodGuard {
public:
    FloodGuard(base::Duration window, std::uint32_t threshold) : window_(window), threshold_(threshold) {}

    std::optional<base::Duration> remaining(base::Instant now) const;
    void record(base::Instant now);
    bool should_report(base::Instant now);

private:
    bool off() const { return window_ == base::Duration::zero() || threshold_ == 0; }
    const base::Duration window_;
    const std::uint32_t threshold_;
    mutable std::mutex mu_;
    std::deque<base::Instant> events_;
    std::optional<base::Instant> lock_until_;
    std::optional<base::Instant> last_report_;
    std::uint32_t level_ = 0;
};

}  // namespace ryn::host::admission
