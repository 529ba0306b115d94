#include "host/admission/handshake_slots.hpp"

#include <tuple>

namespace ryn::host::admission {

SlotSource direct_source(const IpAddress& normalised) {
    if (!normalised.is_v6()) return SlotSource{normalised, 0};
    auto bytes = normalised.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return SlotSource{asio::ip::address_v6(bytes), 0};
}

SlotSource relayed_source(const SocketAddress& relay) {
    const auto canonical = normalize_socket_address(relay);
    return SlotSource{canonical.address(), canonical.port()};
}

void HandshakeSlot::release() {
    if (auto s = std::move(slots_)) s->give_back(id_);
    slots_.reset();
}

void HandshakeSlot::handshake_done() {
    if (slots_) slots_->set_stage(id_, HandshakeSlots::Stage::silent);
}

void HandshakeSlot::proven() {
    if (slots_) slots_->set_stage(id_, HandshakeSlots::Stage::proven);
}

void HandshakeSlot::on_give_way(std::function<void()> end) {
    if (slots_) slots_->set_end(id_, std::move(end));
}

bool HandshakeSlot::gave_way() const { return slots_ && slots_->gone(id_); }

HandshakeSlots::Taken HandshakeSlots::try_take(const SlotSource& source, bool limited, const SocketAddress& remote) {
    Taken out;
    std::function<void()> end_victim;
    {
        std::lock_guard lock(mu_);
        const auto found = per_source_.find(source);
        const std::uint64_t own = found == per_source_.end() ? 0 : found->second;
        const bool own_full = limited && own >= max_per_address_;
        if (own_full || entries_.size() >= max_total_) {
            auto victim = choose_victim(source, own_full);
            if (victim == entries_.end()) return out;
            out.gave_way = victim->second.remote;
            end_victim = std::move(victim->second.end);
            remove(victim);
            ++given_way_;
        }
        const std::uint64_t id = next_id_++;
        entries_.emplace(id, Entry{source, remote, Stage::handshake, 0, {}});
        ++per_source_[source];
        out.slot = HandshakeSlot(shared_from_this(), id);
    }
    if (end_victim) end_victim();
    return out;
}

HandshakeSlots::Entries::iterator HandshakeSlots::choose_victim(const SlotSource& source, bool own_share_full) {
    const auto count_of = [this](const SlotSource& s) {
        const auto it = per_source_.find(s);
        return it == per_source_.end() ? std::uint64_t{0} : it->second;
    };
    const std::uint64_t own = count_of(source);
    // Ranked by: places its source holds, silent after the handshake before still in it, oldest.
    auto best = entries_.end();
    std::tuple<std::uint64_t, bool, std::uint64_t> best_rank{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.stage == Stage::proven) continue;
        const std::uint64_t holds = count_of(e.source);
        if (own_share_full ? !(e.source == source) : holds <= own) continue;
        const bool silent = e.stage == Stage::silent;
        const std::uint64_t age = ~(silent ? e.silent_since : it->first);  // older ranks higher
        const auto rank = std::make_tuple(holds, silent, age);
        if (best == entries_.end() || rank > best_rank) {
            best = it;
            best_rank = rank;
        }
    }
    return best;
}

void HandshakeSlots::remove(Entries::iterator it) {
    auto count = per_source_.find(it->second.source);
    if (count != per_source_.end()) {
        if (count->second <= 1) per_source_.erase(count);
        else --count->second;
    }
    entries_.erase(it);
}

void HandshakeSlots::give_back(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) remove(it);
}

void HandshakeSlots::set_stage(std::uint64_t id, Stage stage) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.stage == Stage::proven) return;
    if (stage == Stage::silent && it->second.stage == Stage::handshake) it->second.silent_since = next_silent_++;
    if (stage > it->second.stage) it->second.stage = stage;
    if (stage == Stage::proven) it->second.end = nullptr;
}

void HandshakeSlots::set_end(std::uint64_t id, std::function<void()> end) {
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            if (it->second.stage != Stage::proven) it->second.end = std::move(end);
            return;
        }
    }
    if (end) end();  // it already gave way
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
