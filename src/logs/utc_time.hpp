#pragma once
// UTC date and time texts of Unix seconds (proleptic Gregorian calendar, any sign).

#include <cstddef>
#include <cstdint>
#include <string>

namespace ryn::logs {

// "2024-01-01 00:00:00": used inside log lines and reports.
std::string format_log_time(std::int64_t seconds);
// "2024-01-01T00:00:00Z".
std::string format_utc_timestamp(std::int64_t seconds);

// format_log_time into a caller's buffer without allocating, for the crash handlers. Returns the
// number of characters written (at most 25); `size` must be at least 26.
std::size_t format_log_time_into(char* out, std::size_t size, std::int64_t seconds) noexcept;

// The system clock in whole Unix seconds / milliseconds; a clock before 1970 gives 0.
std::int64_t unix_seconds_now() noexcept;
std::int64_t unix_millis_now() noexcept;

}  // namespace ryn::logs
