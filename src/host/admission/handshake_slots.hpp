#pragma once
// Bounds how many connections may be between their first packet and the end of their admission,
// overall and per source address, so a flood of attempts cannot tie up the host.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "host/admission/net_address.hpp"

namespace ryn::host::admission {

class HandshakeSlots;

// The claim of one attempt. Returned to the table exactly once: by release() or on destruction.
class HandshakeSlot {
public:
    HandshakeSlot() = default;
    HandshakeSlot(HandshakeSlot&& o) noexcept : slots_(std::move(o.slots_)), address_(o.address_) {}
    HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
        if (this != &o) {
            release();
            slots_ = std::move(o.slots_);
            address_ = o.address_;
        }
        return *this;
    }
    ~HandshakeSlot() { release(); }
    void release();
    bool held() const { return slots_ != nullptr; }
    const std::optional<IpAddress>& address() const { return address_; }

private:
    friend class HandshakeSlots;
    HandshakeSlot(std::shared_ptr<HandshakeSlots> s, std::optional<IpAddress> a)
        : slots_(std::move(s)), address_(a) {}
    std::shared_ptr<HandshakeSlots> slots_;
    std::optional<IpAddress> address_;  // absent: an exempt address, only `total` was raised
};

class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
public:
    static std::shared_ptr<HandshakeSlots> create(std::uint64_t max_total, std::uint64_t max_per_address) {
        return std::shared_ptr<HandshakeSlots>(new HandshakeSlots(max_total, max_per_address));
    }
    // Takes a slot for an attempt from `address` (normalised); nothing when the table is full
    // overall or for this address. Exempt addresses raise only the total.
    std::optional<HandshakeSlot> try_take(const IpAddress& address, bool exempt);
    std::uint64_t total() const;
    std::uint64_t count_for(const IpAddress& address) const;
    std::uint64_t max_total() const { return max_total_; }
    std::uint64_t max_per_address() const { return max_per_address_; }

private:
    friend class HandshakeSlot;
    HandshakeSlots(std::uint64_t t, std::uint64_t p) : max_total_(t ? t : 1), max_per_address_(p ? p : 1) {}
    void give_back(const std::optional<IpAddress>& address);

    const std::uint64_t max_total_;
    const std::uint64_t max_per_address_;
    mutable std::mutex mu_;
    std::uint64_t total_ = 0;
    std::unordered_map<IpAddress, std::uint64_t, IpAddressHash> per_address_;
};

}  // namespace ryn::host::admission
