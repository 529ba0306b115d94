/*
 * Cleans batches of remote input, limits their rate and keeps track of what the viewer holds down.
 * admit first runs filter_input_batch, then charges the events to a one-second window and records
 * each forwarded press and release through track. That held state decides which releases may pass
 * once the budget is spent, and take_releases turns it into the final release list. The two
 * coroutines hand such lists to the input worker's channel, one waiting as long as needed and the
 * other for a bounded time.
 */
#include "host/session/input_filter.hpp"
#include "base/gcc_false_alarm.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>

namespace ryn::host::session {

using wire::InputEvent;
using wire::Key;
using wire::MouseButton;
using wire::MouseMove;
using wire::Wheel;
using namespace std::chrono_literals;

namespace {
constexpr std::int32_t kWheelLimit = 12000;

// Accepts 1 to 32 ASCII letters or digits; the explicit ranges keep the result independent of the
// locale.
bool valid_key_code(const std::string& code) {
    if (code.empty() || code.size() > 32) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Keeps or changes one event; false drops it.
bool keep(InputEvent& e) {
    if (auto* m = std::get_if<MouseMove>(&e)) {
        // Must come before the clamp, which would let NaN through because its comparisons with NaN
        // are false.
        if (!std::isfinite(m->x) || !std::isfinite(m->y)) return false;
        m->x = std::clamp(m->x, 0.0, 1.0);
        m->y = std::clamp(m->y, 0.0, 1.0);
        return true;
    }
    // Buttons 0 to 4 fit the 8-bit held mask and match the loop in take_releases; holds and track
    // shift by this number unchecked.
    if (auto* b = std::get_if<MouseButton>(&e)) return b->button < 5;
    if (auto* w = std::get_if<Wheel>(&e)) {
        w->dx = std::clamp(w->dx, -kWheelLimit, kWheelLimit);
        w->dy = std::clamp(w->dy, -kWheelLimit, kWheelLimit);
        return true;
    }
    return valid_key_code(std::get<Key>(e).code);
}

bool is_release(const InputEvent& e) {
    if (auto* b = std::get_if<MouseButton>(&e)) return !b->down;
    if (auto* k = std::get_if<Key>(&e)) return !k->down;
    return false;
}
}  // namespace

void filter_input_batch(std::vector<InputEvent>& events) {
    // The cut comes before validation, so invalid events use up places too.
    if (events.size() > wire::kMaxEventsPerBatch) events.resize(wire::kMaxEventsPerBatch);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!keep(events[i])) continue;
        // Kept events slide down over dropped ones in their order; the test avoids moving an event
        // onto itself.
        if (kept != i) events[kept] = std::move(events[i]);
        ++kept;
    }
    events.resize(kept);
}

bool RemoteInputFilter::holds(const InputEvent& release) const {
    if (auto* b = std::get_if<MouseButton>(&release)) return (held_buttons_ >> b->button) & 1u;
    if (auto* k = std::get_if<Key>(&release))
        return std::find(held_keys_.begin(), held_keys_.end(), k->code) != held_keys_.end();
    return false;
}

void RemoteInputFilter::track(const InputEvent& e) {
    if (auto* b = std::get_if<MouseButton>(&e)) {
        const auto bit = static_cast<std::uint8_t>(1u << b->button);
        held_buttons_ = b->down ? (held_buttons_ | bit) : (held_buttons_ & ~bit);
    } else if (auto* k = std::get_if<Key>(&e)) {
        if (k->down) {
            // A repeated press adds no second entry, so the list stays in order of first press.
            if (std::find(held_keys_.begin(), held_keys_.end(), k->code) == held_keys_.end() &&
                held_keys_.size() < kMaxHeldKeys)
                held_keys_.push_back(k->code);
        } else {
            std::erase(held_keys_, k->code);
        }
    }
}

std::vector<InputEvent> RemoteInputFilter::admit(std::vector<InputEvent> batch, base::Instant now) {
    filter_input_batch(batch);
    // The window is fixed, not sliding: it restarts with the first batch that arrives a second or
    // more after its start.
    if (base::age_of(window_start_, now) >= 1s) {
        window_start_ = now;
        window_count_ = 0;
    }
    // With 3900 events counted, a batch of 256 has room for 100; the other 156 pass only as
    // releases of held inputs.
    const std::uint64_t room = kInputEventsPerSecond - std::min(window_count_, kInputEventsPerSecond);
    if (batch.size() <= room) {
        window_count_ += batch.size();
        for (const auto& e : batch) track(e);
        return batch;
    }
    // Over budget: the room is used in order; of the rest only releases of keys and buttons this
    // viewer actually holds go through (uncounted), so a flood of made-up releases cannot pass.
    window_count_ = kInputEventsPerSecond;
    std::size_t out = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // holds sees the effect of earlier events in this batch: a press within the room lets its
        // later release pass, and a second release of the same key is dropped.
        const bool pass = i < room || (is_release(batch[i]) && holds(batch[i]));
        if (!pass) continue;
        // Tracking comes before the move, which may leave the key code empty.
        track(batch[i]);
        if (out != i) batch[out] = std::move(batch[i]);
        ++out;
    }
    batch.resize(out);
    return batch;
}

std::vector<InputEvent> RemoteInputFilter::take_releases() {
    std::vector<InputEvent> out;
    // g++ 12 follows the held keys' variants, moved as the vector grows, into a branch that cannot
    // run (GCC bug 80635).
    RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")
    for (std::uint8_t b = 0; b < 5; ++b)
        if ((held_buttons_ >> b) & 1u) out.push_back(MouseButton{b, false});
    RYN_GCC_FALSE_ALARM_END
    for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) out.push_back(Key{*it, false});
    // Clearing the state makes a second call return nothing until new presses are tracked.
    held_buttons_ = 0;
    held_keys_.clear();
    return out;
}

asio::awaitable<bool> send_to_input_sink(InputSink& sink, std::vector<InputEvent> events) {
    // as_tuple delivers a closed channel as an error code instead of an exception, which becomes
    // the false result.
    auto [ec] = co_await sink.async_send(asio::error_code{}, std::move(events),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> send_releases(InputSink& sink, std::vector<InputEvent> events, base::TaskClock& clock) {
    using namespace asio::experimental::awaitable_operators;
    if (events.empty()) co_return;
    // Whichever finishes first cancels the other, so after 2 s the pending send is abandoned. The
    // sink and clock are held by reference and must outlive this wait.
    co_await (send_to_input_sink(sink, std::move(events)) || clock.sleep_for(2s));
}

}  // namespace ryn::host::session
