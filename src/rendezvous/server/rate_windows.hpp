#pragma once
// Counts events per key over a sliding window (lookups per key, per address, introductions per
// host). Keys whose window has emptied are forgotten, so a stream of fresh keys cannot grow the
// table beyond what one window holds.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

namespace ryn::rendezvous::server {

template <class Key>
class RateWindows {
public:
    using Clock = std::chrono::steady_clock;

    RateWindows(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // True, and the event counted, when `key` has had fewer than `limit` events in the window.
    bool try_take(const Key& key, Clock::time_point now) {
        prune_all(now);
        auto& times = table_[key];
        drop_old(times, now);
        if (times.size() >= limit_) return false;
        times.push_back(now);
        return true;
    }
    // Whether try_take would succeed now, without counting.
    bool available(const Key& key, Clock::time_point now) const {
        auto it = table_.find(key);
        if (it == table_.end()) return limit_ > 0;
        std::size_t recent = 0;
        for (auto t : it->second) {
            if (now - t < window_) ++recent;
        }
        return recent < limit_;
    }
    std::size_t keys() const { return table_.size(); }

private:
    void drop_old(std::deque<Clock::time_point>& times, Clock::time_point now) const {
        while (!times.empty() && now - times.front() >= window_) times.pop_front();
    }
    // A full pass now and then: as often as the table doubles, and at least once per window.
    void prune_all(Clock::time_point now) {
        if (table_.size() < next_prune_size_ && now - last_prune_ < window_) return;
        for (auto it = table_.begin(); it != table_.end();) {
            drop_old(it->second, now);
            it = it->second.empty() ? table_.erase(it) : std::next(it);
        }
        last_prune_ = now;
        next_prune_size_ = std::max<std::size_t>(64, table_.size() * 2);
    }

    std::size_t limit_;
    Clock::duration window_;
    std::map<Key, std::deque<Clock::time_point>> table_;
    std::size_t next_prune_size_ = 64;
    Clock::time_point last_prune_{};
};

}  // namespace ryn::rendezvous::server
