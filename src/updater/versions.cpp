/*
 * Checks, parses and compares version texts of three numbers with an optional suffix.
 * is_valid_version is the strict test, while parse_version accepts more and is what the
 * comparisons rest on. A text that passes one need not pass the other, so callers that need a
 * clean version test it separately.
 */
#include "updater/versions.hpp"

#include "wire/text_clean.hpp"

namespace ryn::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ascii_trimmed(std::string_view& t) {
    t = wire::trim_white_space(t);
    return true;
}

}  // namespace

// Accepts "1.2.3" and "1.2.3-rc.1" but not "v1.2.3"; strip_version_prefix has to run first where a
// prefix may occur. Surrounding white space is ignored here, yet remains in the caller's text.
bool is_valid_version(std::string_view text) {
    ascii_trimmed(text);
    if (text.empty() || text.size() > 32) return false;
    std::string_view core = text;
    std::string_view suffix;
    bool has_suffix = false;
    // Splits at the first dash, so later dashes belong to the suffix.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        suffix = text.substr(dash + 1);
        has_suffix = true;
    }
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < core.size() && is_digit(core[i])) ++i;
        const std::size_t len = i - start;
        // Refuses empty groups, as in "1..3" or "1.2.", and groups over nine digits.
        if (len < 1 || len > 9) return false;
        ++groups;
        if (i == core.size()) break;
        if (core[i] != '.') return false;
        ++i;
    }
    if (groups != 3) return false;
    if (has_suffix) {
        // A dash with nothing after it is refused.
        if (suffix.empty()) return false;
        for (char c : suffix) {
            const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
            if (!ok) return false;
        }
    }
    return true;
}

std::string strip_version_prefix(std::string_view text) {
    text = wire::trim_white_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return std::string(text);
}

std::optional<VersionTriple> parse_version(std::string_view text) {
    text = wire::trim_white_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    // The suffix is dropped, so "1.2.3-rc1" and "1.2.3" compare as equal.
    text = text.substr(0, text.find('-'));
    VersionTriple out{};
    std::size_t part = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = text.find('.', pos);
        std::string_view group = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // A fourth group ends the parse before it could be stored past the third slot.
        if (part >= 3) return std::nullopt;
        if (!group.empty() && group.front() == '+') group.remove_prefix(1);
        if (group.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : group) {
            if (!is_digit(c)) return std::nullopt;
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying that v * 10 + d still fits in 64 bits; a larger number
            // fails instead of wrapping round to a small one.
            if (v > (UINT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        out[part++] = v;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (part != 3) return std::nullopt;
    return out;
}

// Groups are compared as numbers, not text, so 10 ranks above 9. Nothing is returned if either
// side cannot be parsed.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a);
    auto y = parse_version(b);
    if (!x || !y) return std::nullopt;
    if (*x < *y) return -1;
    if (*x > *y) return 1;
    return 0;
}

bool is_newer_manifest(std::string_view manifest_version, std::string_view current_version) {
    auto c = compare_versions(manifest_version, current_version);
    // A version that cannot be parsed, on either side, counts as not newer.
    return c && *c > 0;
}

}  // namespace ryn::updater
