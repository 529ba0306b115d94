#include "text/display_texts.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ryn::text {

std::string format_duration(std::uint64_t t) {
    if (t < 60) return fmt::format("{} sn", t);
    if (t < 3600) return fmt::format("{} dk {} sn", t / 60, t % 60);
    return fmt::format("{} sa {} dk", t / 3600, (t % 3600) / 60);
}

// The same size text as the page's file panel and transfer list, so that a size reads alike in the
// records and beside the transfer, and as the desktop's file manager shows it: "bayt" below 1000,
// then kB to EB in steps of 1000 with one decimal, in the Turkish form (decimal comma), moved one
// unit up once the rounded value reaches 1000. A size shown as "MB" is then the same number of
// bytes that the file manager calls so, not a 1024-based one under that name.
std::string format_byte_size(std::uint64_t n) {
    if (n < 1000) return fmt::format("{} bayt", n);
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    constexpr int kLast = 5;
    double step = 1000.0;
    int unit = 0;
    // Tenths of the unit, rounded half up; the same double arithmetic as the page's.
    auto tenths = [n](double div) { return std::round(static_cast<double>(n) / div * 10.0); };
    double t = tenths(step);
    while (t >= 10000.0 && unit < kLast) {
        step *= 1000.0;
        ++unit;
        t = tenths(step);
    }
    const auto whole = static_cast<std::uint64_t>(t);
    return fmt::format("{},{} {}", whole / 10, whole % 10, kUnits[unit]);
}

}  // namespace ryn::text
