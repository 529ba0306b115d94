#pragma once
// Bounds how many connections may be between their first packet and the end of their admission,
// overall and per source, so a flood of attempts cannot tie up the host.
//
// A full table never locks the door: an attempt that has not proved anything yet gives way to a
// new attempt. An attempt being refused goes first, whatever it still waits for. Otherwise the one
// that gives way comes only from a network (IPv4 /24, IPv6 /64, a relayed session by itself)
// holding more places than the newcomer's own network, or, within the newcomer's own network,
// from a source holding more than the newcomer's own source; a new attempt from a source at its
// own share takes the place of one of that source's own attempts. Among those, the attempts that
// have done the least of their own work go first: merely holding a place (in the handshake, or
// silent after it for longer than a client takes to send its Hello) before a handshake finished a
// moment ago, before a Hello being checked. Nothing else a stranger can choose buys rank: not how
// long it took to answer the Retry, not its stage among those, not its age, not its address.
// Between equals the one that gives way is drawn at random, each weighted by the square of its
// network's share of the places: the places the network has taken and held over the recent past,
// so that a network that keeps many places taken, or keeps taking them, is the likeliest to give
// way, and a client that has just come is the least likely, however many networks the others come
// from. A network's weight is split among its sources by their own shares (weighed the same way),
// those holding no place at the moment included: a viewer whose network neighbours flood the host
// carries its own part of that weight, not theirs, even once their attempts have all gone. When
// every attempt a newcomer could take the place of is a neighbour's whose source holds just one
// place more than its own (a trade that would only swap which of the two holds it), the newcomer
// is in the draw too, weighed the same way, and refused when drawn: a neighbour that keeps coming
// does not push out, try after try, the viewer alone in its handshake in the /24 they share. Attempts
// that passed every check, and those whose client key is a known device, never give way unless
// they are then refused; from then on neither the place they took nor their holding it counts in
// their network's share, so a viewer that comes back again and again is not taken for a flood.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/host_time.hpp"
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
// The network a source belongs to: IPv4 /24 (a block of addresses one party may hold), IPv6 /64
// (the source itself: a /48 holds thousands of /64s of parties unrelated to each other), a relayed
// session by itself (the relay's address says nothing of where its viewer is).
SlotSource network_of(const SlotSource& source);

struct SlotSourceHash {
    std::size_t operator()(const SlotSource& s) const noexcept { return IpAddressHash{}(s.address) ^ (s.port * 0x9e3779b9u); }
};

// A client sends its Hello as soon as it hears that its handshake is done: an attempt silent for
// longer than this and two of its round trips after it is holding its place on purpose.
inline constexpr base::Duration kHelloGrace = std::chrono::milliseconds(50);
// A round trip counts for at most this much in that grace (one who answers the Retry late gains
// no more).
inline constexpr base::Duration kLongestRoundTrip = std::chrono::milliseconds(500);
// How far back a network's share of the places reaches: its places taken and held, each weighted
// by e^(-age / kShareMemory).
inline constexpr base::Duration kShareMemory = std::chrono::seconds(10);

// Draws a number below `bound` (bound > 0), each equally likely. The product uses the system's
// random source; tests pass a seeded generator.
using SlotDraw = std::function<std::uint64_t(std::uint64_t bound)>;
SlotDraw system_slot_draw();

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

    // The handshake finished (`now`): from now on the attempt waits for its Hello.
    void handshake_done(base::Instant now = {});
    // The Hello arrived: its checks run; the attempt still gives way, after those above.
    void hello_read();
    // Every check passed, or the client key is a known device: the attempt no longer gives way.
    void proven();
    // The attempt is being refused: it goes first when a place is needed, ended by `end` (at once
    // when it already gave way), whatever its refusal still waits for.
    void refusing(std::function<void()> end);
    // How the attempt is ended when it gives way (called at most once, outside the table's lock;
    // at once when it already gave way).
    void on_give_way(std::function<void()> end);
    // Asked, before the attempt is made to give way, whether it has proven itself meanwhile (a
    // known device's key, read once its handshake is complete, before the attempt's own task has
    // run again to say so): when it answers true the attempt is proven and another gives way.
    // Called under the table's lock: it must not use the table.
    void proven_if(std::function<bool()> check);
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
    static std::shared_ptr<HandshakeSlots> create(std::uint64_t max_total, std::uint64_t max_per_address,
                                                  SlotDraw draw = {}) {
        return std::shared_ptr<HandshakeSlots>(new HandshakeSlots(max_total, max_per_address, std::move(draw)));
    }

    struct Taken {
        std::optional<HandshakeSlot> slot;
        // The attempt that gave way for this one (its remote socket address), when one did.
        std::optional<SocketAddress> gave_way;
    };
    // A new attempt: its source; `limited` is false for an exempt address, whose attempts are not
    // held to the per-source share (they still count as one source when one must give way); the
    // time now and, when it answered the Retry, the time the answer took (its round trip): it only
    // widens the time the attempt has to send its Hello after its handshake (by two of it, at most
    // kLongestRoundTrip each) and never ranks it above another.
    struct Newcomer {
        SlotSource source;
        bool limited = true;
        SocketAddress remote;
        base::Instant now{};
        base::Duration round_trip{};
    };
    // Takes a place for an attempt. Nothing when every place is held by attempts that do not give
    // way (or not yet), or when the newcomer itself was drawn in a trade between neighbours.
    Taken try_take(const Newcomer& newcomer);
    Taken try_take(const SlotSource& source, bool limited, const SocketAddress& remote) {
        return try_take(Newcomer{source, limited, remote, {}, {}});
    }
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
    HandshakeSlots(std::uint64_t t, std::uint64_t p, SlotDraw draw)
        : max_total_(t ? t : 1), max_per_address_(p ? p : 1), draw_(draw ? std::move(draw) : system_slot_draw()) {}

    // In the order in which they give way, last first: an attempt being refused goes before all.
    enum class Stage { proven, checking, silent, handshake, refusing };
    struct Entry {
        SlotSource source;
        SlotSource network;
        SocketAddress remote;
        Stage stage = Stage::handshake;
        base::Duration round_trip{};
        base::Instant silent_since{};
        std::function<void()> end;
        std::function<bool()> proof;
        base::Instant taken_at{};
        // Counted in its network's and its source's share (until it proves itself).
        bool counted = true;
    };
    using Entries = std::map<std::uint64_t, Entry>;  // by id, which is the order of arrival
    using Counts = std::unordered_map<SlotSource, std::uint64_t, SlotSourceHash>;
    // A network's places now and its share of them over the recent past (place-seconds held and
    // places taken, as of `at`). Kept a while after its last place is given back: a network that takes places in
    // bursts is still seen for what it takes.
    struct Network {
        std::uint64_t holds = 0;
        std::uint64_t weighed = 0;  // of those, the places that count in its share
        double share = 0;
        double taken = 0;
        base::Instant at{};
    };
    using Networks = std::unordered_map<SlotSource, Network, SlotSourceHash>;

    void give_back(std::uint64_t id);
    void set_stage(std::uint64_t id, Stage stage, base::Instant now = {});
    void set_end(std::uint64_t id, std::function<void()> end, bool refusing);
    void set_proof(std::uint64_t id, std::function<bool()> check);
    bool gone(std::uint64_t id) const;
    // The attempt to give way for `newcomer`, or end() when none may (lock held).
    Entries::iterator choose_victim(const Newcomer& newcomer, const SlotSource& network, bool own_share_full);
    // The same, after every attempt that would have been chosen and proves itself is made proven.
    Entries::iterator choose_unproven_victim(const Newcomer& newcomer, const SlotSource& network, bool own_share_full);
    void remove(Entries::iterator it);
    // The attempt proved itself: what it took and holds no longer counts in its shares (lock held).
    void make_proven(Entry& e);
    // Brings a network's share up to the latest time the table knows of (lock held).
    void bring_up_to_date(Network& n) const;
    // The weight of a network (or a source) in the draw, now (lock held).
    double weight_of(Networks& shares, const SlotSource& party);
    double weight_of(Network& n) const;
    // Forgets networks (or sources) that hold nothing and whose share has faded, once there are
    // many (lock held).
    void forget_faded(Networks& shares);
    // Takes a source out of its network's list when its share is forgotten (lock held).
    void forget_source(const SlotSource& source);

    const std::uint64_t max_total_;
    const std::uint64_t max_per_address_;
    mutable std::mutex mu_;
    const SlotDraw draw_;
    std::uint64_t next_id_ = 1;
    std::uint64_t given_way_ = 0;
    // The latest time the table has been told of: shares are counted up to it.
    base::Instant latest_{};
    std::size_t remembered_networks_ = 1024;
    std::size_t remembered_sources_ = 1024;
    Entries entries_;
    Counts per_source_;
    Networks per_network_;
    Networks per_source_share_;  // the same for each source
    // The sources each network's share is made of (those in per_source_share_).
    std::unordered_map<SlotSource, std::vector<SlotSource>, SlotSourceHash> sources_of_network_;
};

}  // namespace ryn::host::admission
