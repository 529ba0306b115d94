#pragma once
// Short Turkish texts for durations and byte counts shown in notices, log lines and audit rows.

#include <cstdint>
#include <string>

namespace ryn::text {

// "59 sn", "1 dk 0 sn", "25 sa 1 dk".
std::string format_duration(std::uint64_t seconds);
// "999 bayt", "1,5 kB", "100,0 MB", ... up to "EB": steps of 1000, one decimal, a comma.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace ryn::text
