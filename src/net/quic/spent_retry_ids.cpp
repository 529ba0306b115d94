#include "net/quic/spent_retry_ids.hpp"

namespace ryn::net::quic::detail {

void SpentRetryIds::forget_expired(std::uint64_t now) {
    while (!in_order_.empty() && (now - in_order_.front().second >= lifetime_ns_ || by_id_.size() > capacity_)) {
        const auto& [id, at] = in_order_.front();
        // Only the newest record of an ID counts: an older one left in the queue is skipped.
        if (auto it = by_id_.find(id); it != by_id_.end() && it->second == at) by_id_.erase(it);
        in_order_.pop_front();
    }
}

void SpentRetryIds::spend(const CidKey& id, std::uint64_t now) {
    forget_expired(now);
    by_id_[id] = now;
    in_order_.emplace_back(id, now);
    forget_expired(now);
}

bool SpentRetryIds::spent(const CidKey& id, std::uint64_t now) {
    forget_expired(now);
    return by_id_.contains(id);
}

}  // namespace ryn::net::quic::detail
