#include "app/text/display_texts.hpp"

#include <fmt/format.h>

namespace ryn::app {

std::string format_duration(std::uint64_t t) {
    if (t < 60) return fmt::format("{} sn", t);
    if (t < 3600) return fmt::format("{} dk {} sn", t / 60, t % 60);
    return fmt::format("{} sa {} dk", t / 3600, (t % 3600) / 60);
}

std::string format_byte_size(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n) / 1024.0;
    int unit = 0;
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    // fmt rounds to the nearest tenth with ties to even on the binary value, as printf does.
    std::string text = fmt::format("{:.1f} {}", v, kUnits[unit]);
    for (char& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

}  // namespace ryn::app
