#include "host/admission/handshake_slots.hpp"

#include <algorithm>
#include <tuple>

namespace ryn::host::admission {

namespace {

IpAddress keep_prefix(const IpAddress& a, std::size_t v4_bytes, std::size_t v6_bytes) {
    if (a.is_v4()) {
        auto bytes = a.to_v4().to_bytes();
        for (std::size_t i = v4_bytes; i < bytes.size(); ++i) bytes[i] = 0;
        return asio::ip::address_v4(bytes);
    }
    auto bytes = a.to_v6().to_bytes();
    for (std::size_t i = v6_bytes; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes);
}

}  // namespace

SlotSource direct_source(const IpAddress& normalised) { return SlotSource{keep_prefix(normalised, 4, 8), 0}; }

SlotSource relayed_source(const SocketAddress& relay) {
    const auto canonical = normalize_socket_address(relay);
    return SlotSource{canonical.address(), canonical.port()};
}

SlotSource network_of(const SlotSource& source) {
    if (source.port != 0) return source;
    return SlotSource{keep_prefix(source.address, 3, 6), 0};
}

base::Duration keep_for_round_trip(base::Duration round_trip) {
    if (round_trip <= base::Duration::zero()) return base::Duration::zero();
    return round_trip >= kLongestKeep / 2 ? kLongestKeep : 2 * round_trip;
}

void HandshakeSlot::release() {
    if (auto s = std::move(slots_)) s->give_back(id_);
    slots_.reset();
}

void HandshakeSlot::handshake_done(base::Instant now) {
    if (slots_) slots_->set_stage(id_, HandshakeSlots::Stage::silent, now);
}

void HandshakeSlot::hello_read() {
    if (slots_) slots_->set_stage(id_, HandshakeSlots::Stage::checking);
}

void HandshakeSlot::proven() {
    if (slots_) slots_->set_stage(id_, HandshakeSlots::Stage::proven);
}

void HandshakeSlot::refusing(std::function<void()> end) {
    if (slots_) slots_->set_end(id_, std::move(end), true);
}

void HandshakeSlot::on_give_way(std::function<void()> end) {
    if (slots_) slots_->set_end(id_, std::move(end), false);
}

void HandshakeSlot::proven_if(std::function<bool()> check) {
    if (slots_) slots_->set_proof(id_, std::move(check));
}

bool HandshakeSlot::gave_way() const { return slots_ && slots_->gone(id_); }

HandshakeSlots::Taken HandshakeSlots::try_take(const Newcomer& newcomer) {
    Taken out;
    std::function<void()> end_victim;
    const SlotSource network = network_of(newcomer.source);
    {
        std::lock_guard lock(mu_);
        const auto found = per_source_.find(newcomer.source);
        const std::uint64_t own = found == per_source_.end() ? 0 : found->second;
        const bool own_full = newcomer.limited && own >= max_per_address_;
        if (own_full || entries_.size() >= max_total_) {
            auto victim = choose_unproven_victim(newcomer, network, own_full);
            if (victim == entries_.end()) return out;
            out.gave_way = victim->second.remote;
            end_victim = std::move(victim->second.end);
            remove(victim);
            ++given_way_;
        }
        const std::uint64_t id = next_id_++;
        // A round trip counts from a millisecond (an attempt that did not answer a Retry, or on
        // the same machine) to half the longest keep (one that makes its answer late).
        const base::Duration round_trip =
            std::clamp<base::Duration>(newcomer.round_trip, std::chrono::milliseconds(1), kLongestKeep / 2);
        entries_.emplace(id, Entry{newcomer.source, network, newcomer.remote, Stage::handshake, newcomer.now, round_trip,
                                   base::plus(newcomer.now, keep_for_round_trip(newcomer.round_trip)), {}, {}, {}});
        ++per_source_[newcomer.source];
        ++per_network_[network];
        out.slot = HandshakeSlot(shared_from_this(), id);
    }
    if (end_victim) end_victim();
    return out;
}

HandshakeSlots::Entries::iterator HandshakeSlots::choose_victim(const Newcomer& newcomer, const SlotSource& network,
                                                                bool own_share_full) {
    const auto count_of = [](const Counts& counts, const SlotSource& s) {
        const auto it = counts.find(s);
        return it == counts.end() ? std::uint64_t{0} : it->second;
    };
    const std::uint64_t own_source = count_of(per_source_, newcomer.source);
    const std::uint64_t own_network = count_of(per_network_, network);
    // Ranked by: being refused, places its network holds, places its source holds, how it
    // stands, and then how long it has stood so. How it stands, first to last: silent on purpose
    // (after its handshake for longer than kHelloGrace and two of its round trips: a client sends
    // its Hello once it hears that its handshake is done; the longest silent first), in its handshake
    // (the one in it for the most of its own round trips first: a client far away is not taken
    // for one that stalls), silent a moment, kept for its round trip (the one whose time ends
    // first), its Hello being checked (the oldest first). A kept attempt only gives way when
    // nothing else may: a client far away completes its handshake while strangers near by come
    // and go, and strangers who make their round trips look long lock nobody out.
    const auto seconds = [](base::Duration d) { return std::chrono::duration<double>(d).count(); };
    const auto standing = [&](const Entry& e) -> std::pair<int, double> {
        if (e.stage == Stage::silent && newcomer.now - e.silent_since >= kHelloGrace + 2 * e.round_trip)
            return {5, seconds(newcomer.now - e.silent_since)};
        if (newcomer.now < e.kept_until) return {2, -seconds(e.kept_until - newcomer.now)};
        switch (e.stage) {
            case Stage::handshake: return {4, seconds(newcomer.now - e.came) / seconds(e.round_trip)};
            case Stage::silent: return {3, seconds(newcomer.now - e.silent_since)};
            default: return {1, seconds(newcomer.now - e.came)};
        }
    };
    auto best = entries_.end();
    std::tuple<bool, std::uint64_t, std::uint64_t, int, double> best_rank{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {  // oldest first: a tie goes to the oldest
        const Entry& e = it->second;
        if (e.stage == Stage::proven) continue;
        const bool refusing = e.stage == Stage::refusing;
        const std::uint64_t network_holds = count_of(per_network_, e.network);
        const std::uint64_t source_holds = count_of(per_source_, e.source);
        if (own_share_full) {
            if (!(e.source == newcomer.source)) continue;
        } else if (!refusing) {
            // Nobody gives way to make a network or a source hold more than the one it leaves.
            if (e.network == network ? source_holds <= own_source : network_holds <= own_network) continue;
        }
        const auto [stands, how_long] = refusing ? std::pair<int, double>{0, 0.0} : standing(e);
        const auto rank = std::make_tuple(refusing, network_holds, source_holds, stands, how_long);
        if (best == entries_.end() || rank > best_rank) {
            best = it;
            best_rank = rank;
        }
    }
    return best;
}

HandshakeSlots::Entries::iterator HandshakeSlots::choose_unproven_victim(const Newcomer& newcomer,
                                                                         const SlotSource& network, bool own_share_full) {
    for (;;) {
        auto victim = choose_victim(newcomer, network, own_share_full);
        if (victim == entries_.end()) return victim;
        Entry& e = victim->second;
        if (e.stage == Stage::refusing || !e.proof || !e.proof()) return victim;
        e.stage = Stage::proven;
        e.end = nullptr;
        e.proof = nullptr;
    }
}

void HandshakeSlots::remove(Entries::iterator it) {
    const auto take_one = [](Counts& counts, const SlotSource& s) {
        auto count = counts.find(s);
        if (count == counts.end()) return;
        if (count->second <= 1) counts.erase(count);
        else --count->second;
    };
    take_one(per_source_, it->second.source);
    take_one(per_network_, it->second.network);
    entries_.erase(it);
}

void HandshakeSlots::give_back(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) remove(it);
}

void HandshakeSlots::set_stage(std::uint64_t id, Stage stage, base::Instant now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // Forward only: handshake, silent, checking, proven; a refusal is final.
    const auto step = [](Stage s) {
        switch (s) {
            case Stage::handshake: return 0;
            case Stage::silent: return 1;
            case Stage::checking: return 2;
            case Stage::proven: return 3;
            case Stage::refusing: return 4;
        }
        return 4;
    };
    if (step(stage) <= step(e.stage)) return;
    e.stage = stage;
    if (stage == Stage::silent) e.silent_since = now;
    if (stage == Stage::proven) {
        e.end = nullptr;
        e.proof = nullptr;
    }
}

void HandshakeSlots::set_end(std::uint64_t id, std::function<void()> end, bool refusing) {
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            Entry& e = it->second;
            if (refusing) {
                e.stage = Stage::refusing;
                e.proof = nullptr;
            }
            if (e.stage != Stage::proven) e.end = std::move(end);
            return;
        }
    }
    if (end) end();  // it already gave way
}

void HandshakeSlots::set_proof(std::uint64_t id, std::function<bool()> check) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.stage != Stage::proven && it->second.stage != Stage::refusing)
        it->second.proof = std::move(check);
}

bool HandshakeSlots::gone(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    return !entries_.contains(id);
}

std::uint64_t HandshakeSlots::total() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::uint64_t HandshakeSlots::count_for(const SlotSource& source) const {
    std::lock_guard lock(mu_);
    auto it = per_source_.find(source);
    return it == per_source_.end() ? 0 : it->second;
}

std::uint64_t HandshakeSlots::given_way() const {
    std::lock_guard lock(mu_);
    return given_way_;
}

}  // namespace ryn::host::admission
