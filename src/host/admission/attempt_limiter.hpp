#pragma once
// Decides whether a viewer may try an access code now and keeps the score of failed tries.
// Known devices are scored by fingerprint; unknown devices by IP address, and their failures also
// feed one global window which, when it overflows, locks every unknown device at once. Locks grow
// with each repetition and fall back after quiet periods. One limiter is shared by the application
// and every host it starts, so scores outlive a restart of sharing.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/host_time.hpp"
#include "host/admission/net_address.hpp"

namespace ryn::host::admission {

struct Lockout {
    base::Duration duration{};
    bool global = false;
    friend bool operator==(const Lockout&, const Lockout&) = default;
};

struct LimiterStatus {
    std::optional<base::Duration> global_remaining;
    std::uint32_t level = 0;
    std::uint64_t lockouts = 0;
};

class AttemptLimiter;

// One open access-code attempt. Dropping it without finish() counts as a failed attempt, so an
// admission that vanishes halfway (stop, fault) cannot be used to try codes for free.
class AttemptGuard {
public:
    AttemptGuard(AttemptGuard&& o) noexcept;
    AttemptGuard& operator=(AttemptGuard&& o) noexcept;
    AttemptGuard(const AttemptGuard&) = delete;
    AttemptGuard& operator=(const AttemptGuard&) = delete;
    ~AttemptGuard();

private:
    friend class AttemptLimiter;
    AttemptGuard(std::shared_ptr<AttemptLimiter> l, IpAddress a, std::optional<Fingerprint> f, bool scored)
        : limiter_(std::move(l)), address_(a), fingerprint_(f), entry_scored_(scored) {}
    std::shared_ptr<AttemptLimiter> limiter_;
    IpAddress address_;
    std::optional<Fingerprint> fingerprint_;  // present: scored per device
    bool entry_scored_ = false;               // false: exempt or admitted unscored (full table)
    bool finished_ = false;
};

using BeginResult = std::variant<AttemptGuard, Lockout>;

class AttemptLimiter : public std::enable_shared_from_this<AttemptLimiter> {
public:
    static constexpr std::size_t kTableCap = 4096;

    static std::shared_ptr<AttemptLimiter> create(base::Duration base_lock, std::uint32_t threshold, base::Duration window,
                                                  base::NowFn now = {});

    BeginResult begin_for_device(const IpAddress& address, const Fingerprint& fingerprint);
    BeginResult begin_for_address(const IpAddress& address);
    // Closes the attempt; the result is the lock this failure started, if any.
    std::optional<Lockout> finish(AttemptGuard guard, bool success);

    void exempt_address(const IpAddress& address);
    bool is_exempt(const IpAddress& address) const;
    LimiterStatus status();

    // Explicit-instant forms; the public operations read the clock once and call these.
    BeginResult begin_at(const IpAddress& address, const std::optional<Fingerprint>& fingerprint, base::Instant now);
    std::optional<Lockout> record_at(const IpAddress& address, const std::optional<Fingerprint>& fingerprint,
                                     bool entry_scored, bool success, base::Instant now);

    base::Duration base_lock() const { return base_lock_; }
    std::uint32_t threshold() const { return threshold_; }
    base::Duration window() const { return window_; }

private:
    friend class AttemptGuard;
    AttemptLimiter(base::Duration base_lock, std::uint32_t threshold, base::Duration window, base::NowFn now)
        : base_lock_(base_lock), window_(window), threshold_(threshold), now_(std::move(now)) {}

    struct Escalation {
        std::optional<base::Instant> prev_until;
        std::uint32_t level = 0;
    };
    struct Entry {
        std::optional<base::Instant> lock_until;
        std::optional<base::Instant> last_attempt;
        Escalation escalation;
        std::uint32_t failures_in_row = 0;
        std::uint32_t in_flight = 0;
    };

    Lockout next_lockout(Escalation& esc, base::Instant now, base::Instant& end) const;
    std::size_t count_recent_failures(base::Instant now) const;
    std::optional<Lockout> check_entry(Entry& e, base::Instant now);
    template <class Map>
    void prune(Map& map, base::Instant now);

    const base::Duration base_lock_;
    const base::Duration window_;
    const std::uint32_t threshold_;
    const base::NowFn now_;

    mutable std::mutex mu_;
    std::deque<base::Instant> failures_;
    std::optional<base::Instant> global_lock_until_;
    Escalation global_escalation_;
    std::unordered_map<IpAddress, Entry, IpAddressHash> by_address_;
    std::unordered_map<Fingerprint, Entry, FingerprintHash> by_device_;
    std::unordered_set<IpAddress, IpAddressHash> exempt_;
    std::uint64_t lockouts_ = 0;
    std::uint32_t in_flight_unknown_ = 0;
};

}  // namespace ryn::host::admission
