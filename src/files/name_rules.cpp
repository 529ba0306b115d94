/*
 * Checking and sanitizing share one set of character tests: checking refuses a name with the first
 * reason found, sanitizing rewrites it until a local file can carry it. Share paths are split at
 * either slash and their parts go through the check. A proposed name is mapped character by
 * character, trimmed, cut to length and tested for device names last. Display texts are only
 * filtered and shortened. No state is kept between calls.
 */
#include "files/name_rules.hpp"

#include <array>

#include "files/unicode_text.hpp"
#include "wire/text_clean.hpp"

namespace ryn::files {

namespace {

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// Drops a trailing run of '.' and ' ' characters.
void trim_trailing_dots_spaces(std::u32string& s) {
    while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
}

// Whole characters from the start while the running UTF-16 count stays within `limit`.
std::u32string cut_utf16(std::u32string_view s, std::size_t limit) {
    std::u32string out;
    std::size_t units = 0;
    for (char32_t cp : s) {
        // A character that needs two units is left out when only one unit remains, so no surrogate
        // pair is split.
        if (units + utf16_units(cp) > limit) break;
        units += utf16_units(cp);
        out.push_back(cp);
    }
    return out;
}

}  // namespace

bool is_control_char(char32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_forbidden_punctuation(char32_t cp) noexcept {
    switch (cp) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return false;
    }
}

bool is_direction_control(char32_t cp) noexcept {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

bool is_reserved_device_name(std::string_view name) {
    // Only the text before the first dot counts, less the spaces in front of that dot: "con
    // .tar.gz" has the stem "con" and is compared as "CON".
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string upper = to_upper_full(stem);
    static constexpr std::array<std::string_view, 7> kWhole = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (auto w : kWhole)
        if (upper == w) return true;
    auto cps = wire::decode_utf8(upper);
    // What remains is COM or LPT plus one digit. Characters are counted, not bytes, because the
    // superscript digits accepted below take two bytes each in UTF-8.
    if (!cps || cps->size() != 4) return false;
    const std::u32string_view head(cps->data(), 3);
    if (head != U"COM" && head != U"LPT") return false;
    const char32_t d = (*cps)[3];
    return (d >= U'0' && d <= U'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
}

std::optional<std::string_view> check_file_name(std::string_view name) {
    if (name.empty()) return reason::kEmpty;
    // Tested before the trailing-dot rule, which would also refuse these two but give a less
    // fitting reason.
    if (name == "." || name == "..") return reason::kParent;
    auto cps = wire::decode_utf8(name);
    if (!cps) return reason::kBadChar;
    if (utf16_length(*cps) > kMaxNameUtf16) return reason::kTooLong;
    for (char32_t cp : *cps)
        if (is_control_char(cp) || is_forbidden_punctuation(cp)) return reason::kBadChar;
    for (char32_t cp : *cps)
        if (is_direction_control(cp)) return reason::kDirectionMark;
    if (cps->back() == U'.' || cps->back() == U' ') return reason::kTrailingDotSpace;
    if (is_reserved_device_name(name)) return reason::kReserved;
    return std::nullopt;
}

base::Result<std::vector<std::string>, std::string_view> parse_share_path(std::string_view path) {
    if (path.size() > kMaxSharePathBytes) return base::Err{reason::kPathTooLong};
    // Tested before a leading separator is stripped; after that, "//host/x" would be refused as an
    // empty name instead of a network path.
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return base::Err{reason::kNetworkPath};
    // One separator at each end is tolerated: "/a/b/" gives "a" and "b". Doubled ones, as in
    // "a//b" or "a/b//", leave an empty part, which check_file_name refuses.
    if (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
    if (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view part = path.substr(start, end - start);
        if (auto why = check_file_name(part)) return base::Err{*why};
        // Tested before the part is added, so 64 names pass and the 65th is refused.
        if (parts.size() == kMaxSharePathParts) return base::Err{reason::kPathTooDeep};
        parts.emplace_back(part);
        if (end == path.size()) break;
        start = end + 1;
    }
    return parts;
}

std::string sanitize_file_name(std::string_view proposed) {
    // Bytes that are not UTF-8 never reach here from the wire; locally they read as "_".
    std::u32string cps;
    if (auto decoded = wire::decode_utf8(proposed)) {
        cps = std::move(*decoded);
    } else {
        for (char c : proposed) cps.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : U'_');
    }
    std::u32string s;
    for (char32_t cp : cps) {
        // Direction controls vanish without a trace, while the other refused characters leave a
        // "_" in their place: "a:b" becomes "a_b".
        if (is_direction_control(cp)) continue;
        s.push_back(is_control_char(cp) || is_forbidden_punctuation(cp) ? U'_' : cp);
    }
    std::size_t b = 0;
    while (b < s.size() && wire::is_white_space(s[b])) ++b;
    std::size_t e = s.size();
    while (e > b && wire::is_white_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
    trim_trailing_dots_spaces(s);
    if (utf16_length(s) > kSanitizedNameMaxUtf16) {
        const auto dot = s.rfind(U'.');
        bool keep_ext = false;
        std::u32string ext;
        // A dot in first place starts no extension, so a long name of that kind is cut as a whole.
        if (dot != std::u32string::npos && dot != 0) {
            ext = s.substr(dot + 1);
            keep_ext = utf16_length(ext) <= 32;
        }
        if (keep_ext) {
            // The extension and its dot are paid for first: with "pdf" the stem may take 200 - (3
            // + 1) = 196 units.
            std::u32string stem = cut_utf16(std::u32string_view(s).substr(0, dot), kSanitizedNameMaxUtf16 - (utf16_length(ext) + 1));
            // The cut can expose a new trailing dot or space. If trimming leaves no stem, the
            // extension is dropped too and the fallback name below applies.
            trim_trailing_dots_spaces(stem);
            s = stem.empty() ? std::u32string() : stem + U"." + ext;
        } else {
            s = cut_utf16(s, kSanitizedNameMaxUtf16);
            trim_trailing_dots_spaces(s);
        }
    }
    std::string out = s.empty() ? std::string("dosya") : wire::encode_utf8(s);
    // This comes last because trimming can produce a device name: "CON." has become "CON" by now
    // and leaves as "_CON".
    if (is_reserved_device_name(out)) out.insert(out.begin(), '_');
    return out;
}

std::string sanitize_peer_text(std::string_view text) {
    std::u32string cps;
    if (auto decoded = wire::decode_utf8(text)) {
        cps = std::move(*decoded);
    } else {
        for (char c : text) cps.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : 0xFFFD);
    }
    std::u32string kept;
    for (char32_t cp : cps) {
        if (is_control_char(cp) || is_direction_control(cp)) continue;
        kept.push_back(cp);
        // Only kept characters count towards the limit; dropped ones use up none of it.
        if (kept.size() == kPeerTextMaxChars) break;
    }
    return wire::encode_utf8(kept);
}

std::optional<std::string> sanitize_peer_message(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return sanitize_peer_text(*text);
}

std::string truncate_remote_text(std::string_view text) {
    if (text.size() <= kMaxRemoteTextBytes) return std::string(text);
    // text[end] is the first byte left out. If a three-byte character starts at 8190, end steps
    // from 8192 over 8191 to 8190, and the result is 8190 bytes long.
    std::size_t end = kMaxRemoteTextBytes;
    // Back up over continuation bytes so a character straddling the limit is dropped whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

}  // namespace ryn::files
