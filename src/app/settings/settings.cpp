/*
 * Builds the first-run settings and converts quality values and IPv4 addresses to and from their
 * text forms.
 */
#include "app/settings/settings.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "wire/text_clean.hpp"

namespace ryn::app::settings {

const char* quality_name(VideoQuality quality) {
    switch (quality) {
        case VideoQuality::Low: return "low";
        case VideoQuality::Balanced: return "balanced";
        case VideoQuality::High: return "high";
    }
    // Reached by a value outside the three enumerators, which is then named like the default.
    return "balanced";
}

namespace {

std::string trimmed_clean_or(std::optional<std::string> value, const char* fallback) {
    if (value) {
        // A name that has nothing left after cleaning counts as not given.
        std::string cleaned = wire::sanitize_display_text(*value, 64);
        if (!cleaned.empty()) return cleaned;
    }
    return fallback;
}

}  // namespace

Settings default_settings() {
    Settings s;
    std::optional<std::string> host;
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the array is offered, so the zero at the end survives even when a long
    // name is cut without a terminator.
    if (::gethostname(name, sizeof name - 1) == 0) host = std::string(name);
    std::optional<std::string> user;
    if (const char* u = std::getenv("USER"); u != nullptr) user = std::string(u);
    s.host_name = trimmed_clean_or(host, kFallbackHostName);
    s.viewer_name = trimmed_clean_or(user, kFallbackViewerName);
    return s;
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0, i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked after each digit, so the value cannot overflow: "999" gives 9, 99, then 999
            // and stops.
            if (value > 255) return std::nullopt;
            ++i;
        }
        const std::size_t len = i - start;
        // An empty part refuses "1..2.3" and "1.2.3."; the zero test refuses "01" but lets "0"
        // through.
        if (len == 0 || (len > 1 && text[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        // Leaving here keeps `part` inside the array and asks for no dot after the fourth number.
        if (part == 4) break;
        if (i >= text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

}  // namespace ryn::app::settings
