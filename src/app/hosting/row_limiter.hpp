#pragma once
// Rate limits for audit rows of events that outsiders can repeat at will (refused connections,
// folder listings): a window of a given length admits a number of rows; what it refuses is counted
// and handed back, as the count to summarise, when the window restarts.

#include <chrono>
#include <cstdint>
#include <optional>

namespace ryn::app::hosting {

struct RowLimiterStage {
    RowLimiterStage(std::chrono::steady_clock::duration window, std::uint32_t max_rows) : length(window), limit(max_rows) {}
    std::chrono::steady_clock::duration length;
    std::uint32_t limit = 0;
    std::optional<std::chrono::steady_clock::time_point> start;
    std::uint32_t count = 0;
    std::uint32_t suppressed = 0;
};

struct RowDecision {
    bool write = false;
    std::uint32_t carried = 0;  // rows refused in the windows that just ended
};

// One window alone (folder listings).
RowDecision admit_row(RowLimiterStage& stage, std::chrono::steady_clock::time_point now);

// Two windows checked in order: a short one and a long one.
class RowLimiter {
public:
    RowLimiter(RowLimiterStage short_window, RowLimiterStage long_window)
        : first_(short_window), second_(long_window) {}
    RowDecision admit(std::chrono::steady_clock::time_point now);

private:
    RowLimiterStage first_;
    RowLimiterStage second_;
};

}  // namespace ryn::app::hosting
