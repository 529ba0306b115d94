#include "host/admission/handshake_slots.hpp"

#include <sodium/randombytes.h>

#include <algorithm>
#include <cmath>
#include <vector>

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
    return SlotSource{keep_prefix(source.address, 3, 8), 0};
}

SlotDraw system_slot_draw() {
    return [](std::uint64_t bound) -> std::uint64_t {
        if (bound <= 1) return 0;
        // Uniform below `bound`: draws from the top that would favour small numbers are drawn again.
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        for (;;) {
            std::uint64_t x = 0;
            randombytes_buf(&x, sizeof x);
            if (x < limit) return x % bound;
        }
    };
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
        latest_ = std::max(latest_, newcomer.now);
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
        // the same machine) to kLongestRoundTrip (one that makes its answer late).
        const base::Duration round_trip =
            std::clamp<base::Duration>(newcomer.round_trip, std::chrono::milliseconds(1), kLongestRoundTrip);
        entries_.emplace(id, Entry{newcomer.source, network, newcomer.remote, Stage::handshake, round_trip, {}, {}, {}, latest_, true});
        ++per_source_[newcomer.source];
        if (!per_source_share_.contains(newcomer.source)) sources_of_network_[network].push_back(newcomer.source);
        for (Network* n : {&per_network_[network], &per_source_share_[newcomer.source]}) {
            bring_up_to_date(*n);
            ++n->holds;
            ++n->weighed;
            n->taken += 1;
        }
        forget_faded(per_network_);
        forget_faded(per_source_share_);
        out.slot = HandshakeSlot(shared_from_this(), id);
    }
    if (end_victim) end_victim();
    return out;
}

void HandshakeSlots::bring_up_to_date(Network& n) const {
    if (latest_ > n.at) {
        // Places held since `at` add to the share, and what it held before fades.
        const double memory = std::chrono::duration<double>(kShareMemory).count();
        const double fade = std::exp(-std::chrono::duration<double>(latest_ - n.at).count() / memory);
        n.share = n.share * fade + static_cast<double>(n.weighed) * memory * (1 - fade);
        n.taken *= fade;
    }
    n.at = std::max(n.at, latest_);
}

double HandshakeSlots::weight_of(Networks& shares, const SlotSource& party) {
    auto it = shares.find(party);
    if (it == shares.end()) return 1;
    return weight_of(it->second);
}

double HandshakeSlots::weight_of(Network& n) const {
    bring_up_to_date(n);
    // Places taken lately and place-seconds held lately, one for one, squared: a network that has
    // taken or held twice the places is four times as likely to go, so a flood from many
    // networks, each taking places again and again, leaves a newcomer that has just taken its
    // first the least likely to go, and a viewer's next attempt about as likely as its first.
    const double share = std::min(n.taken + n.share, 1e6);
    return 1e3 * share * share + 1;
}

void HandshakeSlots::forget_source(const SlotSource& source) {
    const auto network = sources_of_network_.find(network_of(source));
    if (network == sources_of_network_.end()) return;
    auto& sources = network->second;
    if (auto at = std::find(sources.begin(), sources.end(), source); at != sources.end()) {
        *at = sources.back();
        sources.pop_back();
    }
    if (sources.empty()) sources_of_network_.erase(network);
}

void HandshakeSlots::forget_faded(Networks& shares) {
    std::size_t& remembered_limit = &shares == &per_network_ ? remembered_networks_ : remembered_sources_;
    if (shares.size() <= remembered_limit) return;
    // A share below a millisecond-place no longer weighs: forget those networks first, then, when
    // too many still hold nothing, every network that holds nothing.
    const bool all_idle = shares.size() > 4 * max_total_ + 2 * remembered_limit;
    for (auto it = shares.begin(); it != shares.end();) {
        bring_up_to_date(it->second);
        if (it->second.holds == 0 && (all_idle || it->second.share + it->second.taken < 1e-3)) {
            if (&shares == &per_source_share_) forget_source(it->first);
            it = shares.erase(it);
        } else {
            ++it;
        }
    }
    remembered_limit = std::max<std::size_t>(1024, 2 * shares.size());
}

HandshakeSlots::Entries::iterator HandshakeSlots::choose_victim(const Newcomer& newcomer, const SlotSource& network,
                                                                bool own_share_full) {
    const auto count_of = [](const Counts& counts, const SlotSource& s) {
        const auto it = counts.find(s);
        return it == counts.end() ? std::uint64_t{0} : it->second;
    };
    const auto network_holds = [this](const SlotSource& s) {
        const auto it = per_network_.find(s);
        return it == per_network_.end() ? std::uint64_t{0} : it->second.holds;
    };
    const std::uint64_t own_source = count_of(per_source_, newcomer.source);
    const std::uint64_t own_network = network_holds(network);
    // How much of its own work an attempt has done, least first: being refused (it is over),
    // merely holding a place (in its handshake, or silent after it for longer than a client takes
    // to send its Hello once it hears that its handshake is done), its handshake finished a moment
    // ago, its Hello being checked.
    const auto work = [&](const Entry& e) {
        switch (e.stage) {
            case Stage::refusing: return 0;
            case Stage::handshake: return 1;
            case Stage::silent: return newcomer.now - e.silent_since >= kHelloGrace + 2 * e.round_trip ? 1 : 2;
            default: return 3;
        }
    };
    std::vector<Entries::iterator> least;
    int least_work = 4;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.stage == Stage::proven) continue;
        const bool refusing = e.stage == Stage::refusing;
        if (own_share_full) {
            if (!(e.source == newcomer.source)) continue;
        } else if (!refusing) {
            // Nobody gives way to make a network or a source hold more than the one it leaves.
            if (e.network == network ? count_of(per_source_, e.source) <= own_source : network_holds(e.network) <= own_network)
                continue;
        }
        const int w = work(e);
        if (w > least_work) continue;
        if (w < least_work) {
            least.clear();
            least_work = w;
        }
        least.push_back(it);
    }
    if (least.empty()) return entries_.end();
    // A trade between equals in the newcomer's own network: each attempt it could take the place
    // of is a neighbour's source holding just one place more than its own, so the trade would
    // only swap which of the two holds it. Then the newcomer is one more in the draw, weighed the
    // same way, and refused when drawn: a neighbour that keeps coming does not push out, one try
    // after another, a viewer alone in its handshake in the network they share.
    const bool newcomer_drawn = !own_share_full && std::all_of(least.begin(), least.end(), [&](Entries::iterator it) {
        const Entry& e = it->second;
        return e.stage != Stage::refusing && e.network == network && count_of(per_source_, e.source) == own_source + 1;
    });
    if (least.size() == 1 && !newcomer_drawn) return least.front();
    // Between equals, a draw weighted by each one's part of its network's weight: the network's
    // weight split among its sources by their own weights, those that hold no place now included
    // (a newcomer counted among them before its first place). A viewer that shares its network
    // with a flooding neighbour carries its own part, not the neighbour's, even while the
    // neighbour's attempts have all given way; a network with one source, the usual case, carries
    // its whole weight. Each network's sum is taken once per draw.
    std::unordered_map<SlotSource, double, SlotSourceHash> sources_weight;
    const auto weight_in_draw = [&](const SlotSource& net, const SlotSource& source) {
        auto [sum, fresh] = sources_weight.try_emplace(net, 0.0);
        if (fresh)
            if (const auto sources = sources_of_network_.find(net); sources != sources_of_network_.end())
                for (const auto& s : sources->second) sum->second += weight_of(per_source_share_, s);
        const double own = weight_of(per_source_share_, source);
        const double all = sum->second + (per_source_share_.contains(source) ? 0.0 : own);
        const double w = weight_of(per_network_, net) * own / std::max(all, own);
        return static_cast<std::uint64_t>(std::clamp(w, 1.0, 1e15));
    };
    std::vector<std::uint64_t> weights;
    weights.reserve(least.size() + 1);
    for (auto it : least) weights.push_back(weight_in_draw(it->second.network, it->second.source));
    if (newcomer_drawn) weights.push_back(weight_in_draw(network, newcomer.source));
    std::uint64_t total = 0;
    for (const auto w : weights) total += w;
    std::uint64_t at = draw_(total);
    for (std::size_t i = 0; i < least.size(); ++i) {
        if (at < weights[i]) return least[i];
        at -= weights[i];
    }
    return newcomer_drawn ? entries_.end() : least.back();
}

HandshakeSlots::Entries::iterator HandshakeSlots::choose_unproven_victim(const Newcomer& newcomer,
                                                                         const SlotSource& network, bool own_share_full) {
    for (;;) {
        auto victim = choose_victim(newcomer, network, own_share_full);
        if (victim == entries_.end()) return victim;
        Entry& e = victim->second;
        if (e.stage == Stage::refusing || !e.proof || !e.proof()) return victim;
        make_proven(e);
    }
}

void HandshakeSlots::make_proven(Entry& e) {
    e.stage = Stage::proven;
    e.end = nullptr;
    e.proof = nullptr;
    if (!e.counted) return;
    e.counted = false;
    // Its place taken, faded since, and the place-seconds it held until now, as they stand in the
    // shares today.
    const double memory = std::chrono::duration<double>(kShareMemory).count();
    const double held = std::max(0.0, std::chrono::duration<double>(latest_ - e.taken_at).count());
    const double faded_take = std::exp(-held / memory);
    const double held_share = memory * (1 - faded_take);
    for (auto [shares, party] : {std::pair{&per_network_, e.network}, std::pair{&per_source_share_, e.source}})
        if (auto n = shares->find(party); n != shares->end()) {
            bring_up_to_date(n->second);
            if (n->second.weighed > 0) --n->second.weighed;
            n->second.taken = std::max(0.0, n->second.taken - faded_take);
            n->second.share = std::max(0.0, n->second.share - held_share);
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
    for (auto [shares, party] : {std::pair{&per_network_, it->second.network}, std::pair{&per_source_share_, it->second.source}})
        if (auto n = shares->find(party); n != shares->end()) {
            bring_up_to_date(n->second);
            if (n->second.holds > 0) --n->second.holds;
            if (it->second.counted && n->second.weighed > 0) --n->second.weighed;
        }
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
    latest_ = std::max(latest_, now);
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
    if (stage == Stage::proven) {
        make_proven(e);
        return;
    }
    e.stage = stage;
    if (stage == Stage::silent) e.silent_since = now;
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
