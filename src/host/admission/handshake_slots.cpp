#include "host/admission/handshake_slots.hpp"

namespace ryn::host::admission {

void HandshakeSlot::release() {
    if (auto s = std::move(slots_)) s->give_back(address_);
    slots_.reset();
}

std::optional<HandshakeSlot> HandshakeSlots::try_take(const IpAddress& address, bool exempt) {
    std::lock_guard lock(mu_);
    if (total_ >= max_total_) return std::nullopt;
    if (!exempt) {
        auto& count = per_address_[address];
        if (count >= max_per_address_) return std::nullopt;
        ++count;
    }
    ++total_;
    return HandshakeSlot(shared_from_this(), exempt ? std::nullopt : std::optional<IpAddress>(address));
}

void HandshakeSlots::give_back(const std::optional<IpAddress>& address) {
    std::lock_guard lock(mu_);
    if (total_ > 0) --total_;
    if (!address) return;
    auto it = per_address_.find(*address);
    if (it == per_address_.end()) return;
    if (it->second <= 1) per_address_.erase(it);
    else --it->second;
}

std::uint64_t HandshakeSlots::total() const {
    std::lock_guard lock(mu_);
    return total_;
}

std::uint64_t HandshakeSlots::count_for(const IpAddress& address) const {
    std::lock_guard lock(mu_);
    auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
}

}  // namespace ryn::host::admission
