#pragma once
// Bounds how many connections may be between their first packet and the end of their admission,
// overall and per source, so a flood of attempts cannot tie up the host.
//
// A full table never locks the door: an attempt that has not proved anything yet (its handshake
// is still running, or it finished without a complete Hello) gives way to a new attempt. The one
// that gives way comes from the source holding the most places, and only from a source holding
// more than the newcomer's own; among those, one that finished its handshake and stays silent goes
// before one still in its handshake, and the oldest first. A new attempt from a source at its own
// share takes the place of that source's oldest silent attempt. Attempts that delivered their
// Hello, and those whose client key is a known device, never give way.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "host/admission/net_address.hpp"

namespace ryn::host::admission {

class HandshakeSlots;

// What one party counts as: an IPv4 address, an IPv6 /64 (any IPv6 host has a whole /64), or one
// relayed session (the relay's socket address, port included).
struct SlotSource {
    IpAddress address;
    std::uint16_t port = 0;
    bool operator==(const SlotSource&) const = default;
};
SlotSource direct_source(const IpAddress& normalised);
SlotSource relayed_source(const SocketAddress& relay);

struct SlotSourceHash {
    std::size_t operator()(const SlotSource& s) const noexcept { return IpAddressHash{}(s.address) ^ (s.port * 0x9e3779b9u); }
};

// The claim of one attempt. Returned to the table exactly once: by release() or on destruction
// (nothing is returned twice when the attempt was made to give way).
class HandshakeSlot {
public:
    HandshakeSlot() = default;
    HandshakeSlot(HandshakeSlot&& o) noexcept : slots_(std::move(o.slots_)), id_(o.id_) {}
    HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
        if (this != &o) {
            release();
            slots_ = std::move(o.slots_);
            id_ = o.id_;
        }
        return *this;
    }
    ~HandshakeSlot() { release(); }
    void release();
    bool held() const { return slots_ != nullptr; }

    // The handshake finished: from now on the attempt counts as silent until it proves itself.
    void handshake_done();
    // The Hello arrived, or the client key is a known device: the attempt no longer gives way.
    void proven();
    // How the attempt is ended when it gives way (called at most once, outside the table's lock;
    // at once when it already gave way).
    void on_give_way(std::function<void()> end);
    // True once the attempt gave way to another.
    bool gave_way() const;

private:
    friend class HandshakeSlots;
    HandshakeSlot(std::shared_ptr<HandshakeSlots> s, std::uint64_t id) : slots_(std::move(s)), id_(id) {}
    std::shared_ptr<HandshakeSlots> slots_;
    std::uint64_t id_ = 0;
};

class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
public:
    static std::shared_ptr<HandshakeSlots> create(std::uint64_t max_total, std::uint64_t max_per_address) {
        return std::shared_ptr<HandshakeSlots>(new HandshakeSlots(max_total, max_per_address));
    }

    struct Taken {
        std::optional<HandshakeSlot> slot;
        // The attempt that gave way for this one (its remote socket address), when one did.
        std::optional<SocketAddress> gave_way;
    };
    // Takes a place for an attempt from `source`; `limited` is false for an exempt address, whose
    // attempts are not held to the per-source share (they still count as one source when one
    // must give way). Nothing when every place is held by attempts that do not give way.
    Taken try_take(const SlotSource& source, bool limited, const SocketAddress& remote);
    // The same for a direct attempt from a normalised address (tests and simple callers).
    std::optional<HandshakeSlot> try_take(const IpAddress& address, bool exempt) {
        return std::move(try_take(direct_source(address), !exempt, SocketAddress(address, 0)).slot);
    }

    std::uint64_t total() const;
    std::uint64_t count_for(const SlotSource& source) const;
    std::uint64_t count_for(const IpAddress& address) const { return count_for(direct_source(address)); }
    std::uint64_t max_total() const { return max_total_; }
    std::uint64_t max_per_address() const { return max_per_address_; }
    // Attempts that gave way since the start.
    std::uint64_t given_way() const;

private:
    friend class HandshakeSlot;
    HandshakeSlots(std::uint64_t t, std::uint64_t p) : max_total_(t ? t : 1), max_per_address_(p ? p : 1) {}

    enum class Stage { handshake, silent, proven };
    struct Entry {
        SlotSource source;
        SocketAddress remote;
        Stage stage = Stage::handshake;
        std::uint64_t silent_since = 0;  // order in which the handshake finished
        std::function<void()> end;
    };
    using Entries = std::map<std::uint64_t, Entry>;  // by id, which is the order of arrival

    void give_back(std::uint64_t id);
    void set_stage(std::uint64_t id, Stage stage);
    void set_end(std::uint64_t id, std::function<void()> end);
    bool gone(std::uint64_t id) const;
    // The attempt to give way for a newcomer from `source`, or end() when none may (lock held).
    Entries::iterator choose_victim(const SlotSource& source, bool own_share_full);
    void remove(Entries::iterator it);

    const std::uint64_t max_total_;
    const std::uint64_t max_per_address_;
    mutable std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_silent_ = 1;
    std::uint64_t given_way_ = 0;
    Entries entries_;
    std::unordered_map<SlotSource, std::uint64_t, SlotSourceHash> per_source_;
};

}  // namespace ryn::host::admission
