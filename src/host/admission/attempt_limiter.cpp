/*
 * Limits how often access codes can be tried. A caller opens an attempt with begin_for_device or
 * begin_for_address and gets either a Lockout or an AttemptGuard, which it hands to finish with
 * the result. Known devices are scored by fingerprint; others by address and in a global window
 * shared by all unknown devices. Attempts still open count against the limits, so parallel tries
 * gain nothing. One mutex protects the tables, and record_at takes it itself, so no unfinished
 * guard may be destroyed while it is held.
 */
#include "host/admission/attempt_limiter.hpp"

#include <algorithm>

namespace ryn::host::admission {

namespace {
constexpr base::Duration kQuietReset = std::chrono::seconds(600);
constexpr base::Duration kEscalationReset = std::chrono::hours(12);
constexpr base::Duration kMaxLock = std::chrono::hours(24);
constexpr base::Duration kThrottle = std::chrono::seconds(1);
}  // namespace

// The source is marked finished, so one attempt is recorded once however often its guard is moved.
AttemptGuard::AttemptGuard(AttemptGuard&& o) noexcept
    : limiter_(std::move(o.limiter_)),
      address_(o.address_),
      fingerprint_(o.fingerprint_),
      entry_scored_(o.entry_scored_),
      finished_(o.finished_) {
    o.finished_ = true;
}

AttemptGuard& AttemptGuard::operator=(AttemptGuard&& o) noexcept {
    if (this != &o) {
        // An open attempt about to be overwritten is recorded as a failure first; otherwise its
        // in-flight count would stay raised.
        if (limiter_ && !finished_)
            limiter_->record_at(address_, fingerprint_, entry_scored_, false, base::read_clock(limiter_->now_));
        limiter_ = std::move(o.limiter_);
        address_ = o.address_;
        fingerprint_ = o.fingerprint_;
        entry_scored_ = o.entry_scored_;
        finished_ = o.finished_;
        o.finished_ = true;
    }
    return *this;
}

// An attempt abandoned without finish, for example when the connection's task is destroyed, counts
// as failed.
AttemptGuard::~AttemptGuard() {
    if (limiter_ && !finished_) limiter_->record_at(address_, fingerprint_, entry_scored_, false, base::read_clock(limiter_->now_));
}

std::shared_ptr<AttemptLimiter> AttemptLimiter::create(base::Duration base_lock, std::uint32_t threshold, base::Duration window,
                                                       base::NowFn now) {
    return std::shared_ptr<AttemptLimiter>(new AttemptLimiter(base_lock, threshold, window, std::move(now)));
}

// Computes the next lock and raises the level. With a base of 1 minute the locks last 1, 5, 30 and
// then 60 minutes. The cap is 24 hours, or the base if that is longer: a base of 1 hour gives 1,
// 5, 24 and 24 hours. The level returns to 0 once 12 hours have passed since the last lock ended.
Lockout AttemptLimiter::next_lockout(Escalation& esc, base::Instant now, base::Instant& end) const {
    if (esc.prev_until && base::age_of(*esc.prev_until, now) >= kEscalationReset) esc.level = 0;
    static constexpr std::uint64_t kMultipliers[] = {1, 5, 30, 60};
    const std::uint64_t mult = kMultipliers[std::min<std::uint32_t>(esc.level, 3)];
    base::Duration d = std::min(base::saturating_mul(base_lock_, mult), std::max(base_lock_, kMaxLock));
    // If the end does not fit the clock's range, a 24-hour lock is used instead.
    if (!base::checked_add(now, d, end)) {
        d = kMaxLock;
        end = now + std::chrono::duration_cast<base::Instant::duration>(kMaxLock);
    }
    if (esc.level < UINT32_MAX) ++esc.level;
    esc.prev_until = end;
    return Lockout{d, false};
}

// Failures are appended in time order, so the walk from the newest can stop at the first one
// outside the window.
std::size_t AttemptLimiter::count_recent_failures(base::Instant now) const {
    std::size_t n = 0;
    for (auto it = failures_.rbegin(); it != failures_.rend(); ++it) {
        if (base::age_of(*it, now) < window_) ++n;
        else break;
    }
    return n;
}

std::optional<Lockout> AttemptLimiter::check_entry(Entry& e, base::Instant now) {
    if (e.lock_until) {
        if (now < *e.lock_until) return Lockout{std::chrono::duration_cast<base::Duration>(*e.lock_until - now), false};
        // The lock has expired and counting starts afresh, but the escalation level stays, so the
        // next lock is longer.
        e.lock_until.reset();
        e.failures_in_row = 0;
    }
    if (e.last_attempt && base::age_of(*e.last_attempt, now) >= kQuietReset) e.failures_in_row = 0;
    // Open attempts are counted as if they will fail: two failures and none open admit a third
    // try, while two failures and one open are throttled. Otherwise parallel tries could exceed
    // the three that lead to a lock.
    if (static_cast<std::uint64_t>(e.failures_in_row) + e.in_flight > 2) return Lockout{kThrottle, false};
    ++e.in_flight;
    e.last_attempt = now;
    return std::nullopt;
}

template <class Map>
void AttemptLimiter::prune(Map& map, base::Instant now) {
    for (auto it = map.begin(); it != map.end();) {
        const Entry& e = it->second;
        const bool locked = e.lock_until && now < *e.lock_until;
        const bool recent_failure =
            e.failures_in_row != 0 && e.last_attempt && base::age_of(*e.last_attempt, now) < kQuietReset;
        const bool escalating = e.escalation.level != 0 && e.escalation.prev_until &&
                                base::age_of(*e.escalation.prev_until, now) < kEscalationReset;
        // An entry goes only when it carries no information. One with open attempts must stay,
        // because record_at looks it up again by key.
        if (e.in_flight == 0 && !locked && !recent_failure && !escalating) it = map.erase(it);
        else ++it;
    }
}

BeginResult AttemptLimiter::begin_for_device(const IpAddress& address, const Fingerprint& fingerprint) {
    return begin_at(address, fingerprint, base::read_clock(now_));
}

BeginResult AttemptLimiter::begin_for_address(const IpAddress& address) {
    return begin_at(address, std::nullopt, base::read_clock(now_));
}

BeginResult AttemptLimiter::begin_at(const IpAddress& address, const std::optional<Fingerprint>& fingerprint,
                                     base::Instant now) {
    // The guard shares ownership of the limiter, which therefore outlives each open attempt.
    auto self = shared_from_this();
    std::lock_guard lock(mu_);
    if (fingerprint) {
        auto it = by_device_.find(*fingerprint);
        if (it == by_device_.end() && by_device_.size() >= kTableCap) {
            prune(by_device_, now);
            if (by_device_.size() >= kTableCap) return AttemptGuard(self, address, fingerprint, false);
        }
        Entry& e = by_device_[*fingerprint];
        if (auto refused = check_entry(e, now)) return *refused;
        return AttemptGuard(self, address, fingerprint, true);
    }

    if (global_lock_until_) {
        if (now < *global_lock_until_)
            return Lockout{std::chrono::duration_cast<base::Duration>(*global_lock_until_ - now), true};
        global_lock_until_.reset();
    }
    // Failures are kept for 60 windows: with a window of one minute, for an hour.
    const base::Duration keep = base::saturating_mul(window_, 60);
    while (!failures_.empty() && base::age_of(failures_.front(), now) >= keep) failures_.pop_front();
    if (threshold_ > 0) {
        const std::uint64_t recent = count_recent_failures(now);
        const std::uint64_t cap3 = static_cast<std::uint64_t>(threshold_) * 3;
        // Two limits apply. With a threshold of 10, seven recent failures and three open attempts
        // are throttled; so are 30 kept failures and open attempts together, which catches slow
        // guessing spread over many windows. A threshold of 0 turns both off.
        if (recent + in_flight_unknown_ >= threshold_ || in_flight_unknown_ + failures_.size() >= cap3)
            return Lockout{kThrottle, true};
    }
    if (exempt_.contains(address)) {
        ++in_flight_unknown_;
        return AttemptGuard(self, address, std::nullopt, false);
    }
    auto it = by_address_.find(address);
    if (it == by_address_.end() && by_address_.size() >= kTableCap) {
        prune(by_address_, now);
        if (by_address_.size() >= kTableCap) {
            // The table is still full after pruning: the attempt gets no entry of its own but
            // still counts in the global window.
            ++in_flight_unknown_;
            return AttemptGuard(self, address, std::nullopt, false);
        }
    }
    Entry& e = by_address_[address];
    // A refusal returns before in_flight_unknown_ is raised, since no guard will exist to lower it
    // again.
    if (auto refused = check_entry(e, now)) return *refused;
    ++in_flight_unknown_;
    return AttemptGuard(self, address, std::nullopt, true);
}

std::optional<Lockout> AttemptLimiter::finish(AttemptGuard guard, bool success) {
    // Set before recording, so that the guard's destructor does not count the attempt a second
    // time.
    guard.finished_ = true;
    return record_at(guard.address_, guard.fingerprint_, guard.entry_scored_, success, base::read_clock(now_));
}

std::optional<Lockout> AttemptLimiter::record_at(const IpAddress& address, const std::optional<Fingerprint>& fingerprint,
                                                 bool entry_scored, bool success, base::Instant now) {
    std::lock_guard lock(mu_);
    const bool by_addr = !fingerprint.has_value();
    if (by_addr && in_flight_unknown_ > 0) --in_flight_unknown_;

    Entry* entry = nullptr;
    if (entry_scored) {
        if (fingerprint) {
            auto it = by_device_.find(*fingerprint);
            if (it != by_device_.end()) entry = &it->second;
        } else {
            auto it = by_address_.find(address);
            // The entry may be gone, for example after exempt_address; the attempt then has no
            // entry to update.
            if (it != by_address_.end()) entry = &it->second;
        }
    }

    if (success) {
        if (entry) {
            if (entry->in_flight > 0) --entry->in_flight;
            entry->failures_in_row = 0;
            entry->escalation = Escalation{};
            // Other open attempts or a lock still need the entry, so it is erased only without
            // them.
            if (entry->in_flight == 0 && !entry->lock_until) {
                if (fingerprint) by_device_.erase(*fingerprint);
                else by_address_.erase(address);
            }
        }
        return std::nullopt;
    }

    std::optional<Lockout> result;
    if (entry) {
        if (entry->in_flight > 0) --entry->in_flight;
        ++entry->failures_in_row;
        entry->last_attempt = now;
        // The third failure in a row locks the entry and restarts its count.
        if (entry->failures_in_row >= 3) {
            entry->failures_in_row = 0;
            base::Instant end;
            Lockout l = next_lockout(entry->escalation, now, end);
            entry->lock_until = end;
            ++lockouts_;
            result = l;
        }
    }
    // Every address-scored failure feeds the global window, exempt (relay) addresses included:
    // exemption only spares an address its own entry, never the door for all unknown devices.
    if (by_addr && threshold_ > 0) {
        failures_.push_back(now);
        const std::uint64_t recent = count_recent_failures(now);
        if (recent >= threshold_ || failures_.size() >= static_cast<std::uint64_t>(threshold_) * 3) {
            // Emptied so that failures from before the lock do not trigger another one as soon as
            // it ends.
            failures_.clear();
            base::Instant end;
            Lockout l = next_lockout(global_escalation_, now, end);
            global_lock_until_ = end;
            ++lockouts_;
            // A lock on the caller's own entry takes precedence in the answer; the global lock
            // holds either way.
            if (!result) result = Lockout{l.duration, true};
        }
    }
    return result;
}

void AttemptLimiter::exempt_address(const IpAddress& address) {
    std::lock_guard lock(mu_);
    exempt_.insert(address);
    by_address_.erase(address);
}

bool AttemptLimiter::is_exempt(const IpAddress& address) const {
    std::lock_guard lock(mu_);
    return exempt_.contains(address);
}

LimiterStatus AttemptLimiter::status() {
    const base::Instant now = base::read_clock(now_);
    std::lock_guard lock(mu_);
    // The level is otherwise reset only when the next lock is computed, so it is brought up to
    // date here before being reported.
    if (global_escalation_.prev_until && base::age_of(*global_escalation_.prev_until, now) >= kEscalationReset) {
        global_escalation_.level = 0;
        global_escalation_.prev_until.reset();
    }
    LimiterStatus s;
    if (global_lock_until_ && now < *global_lock_until_)
        s.global_remaining = std::chrono::duration_cast<base::Duration>(*global_lock_until_ - now);
    s.level = global_escalation_.level;
    s.lockouts = lockouts_;
    return s;
}

}  // namespace ryn::host::admission
