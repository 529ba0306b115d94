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
// records and beside the transfer: "bayt" below 1024, then KB to TB in steps of 1024 (moved one
// unit up once the rounded value reaches 1024), whole numbers from 100 up and at most one decimal
// below, in the Turkish form (decimal comma, thousands dot).
std::string format_byte_size(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} bayt", n);
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n) / 1024.0;
    int unit = 0;
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    auto rounded = [](double x) { return x >= 100.0 ? std::round(x) : std::round(x * 10.0) / 10.0; };
    double r = rounded(v);
    if (r >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
        r = rounded(v);
    }
    const auto whole = static_cast<std::uint64_t>(r);
    std::string digits = std::to_string(whole);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += '.';
        text += digits[i];
    }
    const auto tenth = static_cast<int>(std::lround((r - static_cast<double>(whole)) * 10.0));
    if (r < 100.0 && tenth > 0) text += fmt::format(",{}", tenth);
    return text + " " + kUnits[unit];
}

}  // namespace ryn::text
