/*
 * Decides whether a row may be written, using time windows whose state lives entirely in the
 * RowLimiterStage it is given. Both entry points first roll a window, then compare its count with
 * the limit, and either count the row or add it to suppressed, which a later roll hands back as
 * carried. Nothing here locks, so callers must not use one stage from two threads at once.
 */
#include "app/hosting/row_limiter.hpp"

#include <limits>

namespace ryn::app::hosting {

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(s);
}

// Restarts the window when it is unused or over; returns what it had refused.
std::uint32_t roll(RowLimiterStage& stage, std::chrono::steady_clock::time_point now) {
    if (stage.start && now - *stage.start < stage.length) return 0;
    const std::uint32_t carried = stage.suppressed;
    stage.start = now;
    stage.count = 0;
    stage.suppressed = 0;
    return carried;
}

}  // namespace

RowDecision admit_row(RowLimiterStage& stage, std::chrono::steady_clock::time_point now) {
    RowDecision d;
    d.carried = roll(stage, now);
    if (stage.count >= stage.limit) {
        stage.suppressed = saturating_add(stage.suppressed, 1);
        return d;
    }
    ++stage.count;
    d.write = true;
    return d;
}

RowDecision RowLimiter::admit(std::chrono::steady_clock::time_point now) {
    RowDecision d;
    d.carried = roll(first_, now);
    if (first_.count >= first_.limit) {
        first_.suppressed = saturating_add(first_.suppressed, 1);
        return d;
    }
    ++first_.count;
    // The long window is rolled and charged just for rows the short one let through. With limits
    // of 2 and 100, five rows at once cost it 2.
    d.carried = saturating_add(d.carried, roll(second_, now));
    if (second_.count < second_.limit) {
        ++second_.count;
        d.write = true;
    } else {
        second_.suppressed = saturating_add(second_.suppressed, 1);
    }
    return d;
}

}  // namespace ryn::app::hosting
