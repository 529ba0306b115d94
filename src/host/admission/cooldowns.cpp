/*
 * Two independent records, each under its own mutex, turn refusals into waits measured against the
 * instant the caller passes in. Cooldowns keeps one entry per device or address, which
 * register_refusal() updates, remaining() only reads and clear() forgets. FloodGuard keeps a
 * single list of recent events; record() turns a full list into a lock, and should_report() spaces
 * out the reports.
 */
#include "host/admission/cooldowns.hpp"

#include <algorithm>

namespace ryn::host::admission {

namespace {
constexpr base::Duration kStrikeReset = std::chrono::seconds(600);
constexpr base::Duration kLongestWait = std::chrono::seconds(60);
constexpr base::Duration kReportEvery = std::chrono::seconds(60);
}  // namespace

std::optional<base::Duration> Cooldowns::remaining(const Fingerprint& device, const std::optional<IpAddress>& address,
                                             base::Instant now) const {
    if (cooldown_ == base::Duration::zero()) return std::nullopt;
    std::lock_guard lock(mu_);
    if (entries_.empty()) return std::nullopt;
    std::optional<base::Duration> best;
    auto consider = [&](const Key& k) {
        auto it = entries_.find(k);
        if (it == entries_.end() || !(now < it->second.until)) return;
        base::Duration left = std::chrono::duration_cast<base::Duration>(it->second.until - now);
        if (!best || left > *best) best = left;
    };
    consider(device_key(device));
    if (address) consider(address_key(*address));
    return best;
}

void Cooldowns::register_key(const Key& key, base::Instant now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Only a new key needs room. Entries without a refusal for kStrikeReset go first; if the
        // table is still full, the new key is not recorded, while known keys go on gaining
        // strikes.
        if (entries_.size() >= kCap) {
            std::erase_if(entries_, [&](const auto& kv) { return base::age_of(kv.second.last, now) >= kStrikeReset; });
            if (entries_.size() >= kCap) return;
        }
        it = entries_.emplace(key, Entry{now, now, 0}).first;
    }
    Entry& e = it->second;
    if (base::age_of(e.last, now) >= kStrikeReset) e.strikes = 1;
    else if (e.strikes < UINT32_MAX) ++e.strikes;
    // With a cooldown of 10 s, successive refusals give waits of 10, 20, 40 and then 60 s, as 80
    // is cut to kLongestWait. A cooldown of 90 s stays at 90, because the upper bound is never
    // below the cooldown itself.
    const std::uint32_t doublings = std::min<std::uint32_t>(e.strikes - 1, 3);
    const base::Duration wait = std::min(base::saturating_mul(cooldown_, std::uint64_t{1} << doublings),
                                   std::max(cooldown_, kLongestWait));
    base::Instant until;
    if (!base::checked_add(now, wait, until)) until = base::Instant::max();
    e.until = until;
    e.last = now;
}

void Cooldowns::register_refusal(const Fingerprint& device, const std::optional<IpAddress>& address, base::Instant now) {
    std::lock_guard lock(mu_);
    register_key(device_key(device), now);
    if (address) register_key(address_key(*address), now);
}

void Cooldowns::clear(const Fingerprint& device, const std::optional<IpAddress>& address) {
    std::lock_guard lock(mu_);
    entries_.erase(device_key(device));
    if (address) entries_.erase(address_key(*address));
}

std::size_t Cooldowns::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::optional<base::Duration> FloodGuard::remaining(base::Instant now) const {
    if (off()) return std::nullopt;
    std::lock_guard lock(mu_);
    if (lock_until_ && now < *lock_until_) return std::chrono::duration_cast<base::Duration>(*lock_until_ - now);
    return std::nullopt;
}

void FloodGuard::record(base::Instant now) {
    if (off()) return;
    std::lock_guard lock(mu_);
    // Events during a lock are not counted, so they neither extend it nor fill the next window.
    if (lock_until_ && now < *lock_until_) return;
    while (!events_.empty() && base::age_of(events_.front(), now) >= window_) events_.pop_front();
    events_.push_back(now);
    if (events_.size() < threshold_) return;
    events_.clear();
    // The quiet time runs from the end of the last lock, not from the last event. With a window of
    // 60 s, locks last 60, 120, 240 and then 360 s; one that starts 720 s or more after the
    // previous one ended lasts 60 s again.
    if (lock_until_ && base::age_of(*lock_until_, now) >= base::saturating_mul(window_, 12)) level_ = 0;
    static constexpr std::uint64_t kMultipliers[] = {1, 2, 4, 6};
    const std::uint64_t mult = kMultipliers[std::min<std::uint32_t>(level_, 3)];
    if (level_ < UINT32_MAX) ++level_;
    base::Instant until;
    if (!base::checked_add(now, base::saturating_mul(window_, mult), until)) until = now;
    lock_until_ = until;
    // Lets a new lock be reported at once, even within kReportEvery of the last report.
    last_report_.reset();
}

bool FloodGuard::should_report(base::Instant now) {
    std::lock_guard lock(mu_);
    if (last_report_ && (now < *last_report_ || base::age_of(*last_report_, now) < kReportEvery)) return false;
    last_report_ = now;
    return true;
}

}  // namespace ryn::host::admission
