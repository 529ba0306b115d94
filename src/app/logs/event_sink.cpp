/*
 * Turns structured log events into single text lines and passes them to the application log. An
 * event first has to pass the level and target filter; its fields are then rendered by debug_form,
 * joined with spaces, cut to a maximum length and put behind the level and target. Text is walked
 * one UTF-8 scalar at a time, both for escaping and for cutting, so neither splits a character.
 * The two logging entry points swallow every exception, so a failed log write does not disturb the
 * caller.
 */
#include "app/logs/event_sink.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "app/logs/text_log.hpp"

namespace ryn::app {

namespace {

// Decodes one UTF-8 scalar at `i`; invalid bytes read as U+FFFD, one byte each.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Gives the six payload bits of the byte k places on, or -1 when the text ends there or the
    // byte is not a continuation byte.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
            // Rejects overlong three-byte forms and the surrogate range, neither of which is valid
            // UTF-8.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                i += 3;
                return cp;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                i += 4;
                return cp;
            }
        }
    }
    // Only one byte is skipped after a bad sequence, so a valid character right behind it is still
    // found and the loops calling this always advance.
    ++i;
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For example U+0131 gives C4 (0xC0 | 4) and then B1 (0x80 | 0x31).
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Control characters, the soft hyphen, zero-width and direction marks, line separators and the
// byte order mark: characters that would be invisible in a log or change how the line is
// displayed.
bool non_printable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_scalar(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (non_printable(cp)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // Bytes that were invalid arrive here as U+FFFD, so the quoted result is valid
                    // UTF-8 even when the input was not.
                    append_utf8(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    const double mag = std::fabs(v);
    // Zero is excluded because its magnitude lies below 1e-4; it takes the plain form and prints
    // as 0.0.
    if (v != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
        std::string s = fmt::format("{:e}", v);
        // Shortest mantissa, exponent without '+' or leading zeros: 1e16, 1.5e-5.
        auto e = s.find('e');
        std::string mant = s.substr(0, e);
        int exp = std::stoi(s.substr(e + 1));
        std::string shortest = fmt::format("{}", v);
        auto se = shortest.find('e');
        if (se != std::string::npos) mant = shortest.substr(0, se);
        return mant + "e" + std::to_string(exp);
    }
    std::string s = fmt::format("{}", v);
    // Keeps a whole double distinguishable from an integer: 3.0 formats as "3" and becomes "3.0".
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Counts scalars, not bytes, and returns the original bytes up to that point; an invalid byte
// counts as one character and is kept unchanged.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < max_chars) {
        next_scalar(text, i);
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

// Warnings and errors pass from any target; the lower levels pass only from the telemetry target.
bool telemetry_log_filter(LogLevel level, std::string_view target) {
    return level == LogLevel::Warn || level == LogLevel::Error || target == kTelemetryTarget;
}

std::string debug_form(const LogValue& value) {
    struct Visitor {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return float_text(v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const std::string& v) const { return quote_text(v); }
        // Bytes are written as two hex digits each, so 1 and 171 give [01 ab].
        std::string operator()(const LogBytes& v) const {
            std::string out = "[";
            for (std::size_t i = 0; i < v.bytes.size(); ++i) {
                if (i) out += ' ';
                out += fmt::format("{:02x}", v.bytes[i]);
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, value);
}

std::string format_structured_event(const LogEvent& event) {
    std::string fields;
    for (const LogField& f : event.fields) {
        // The separator depends on the text so far, so an empty message in first place leaves no
        // leading space.
        if (!fields.empty()) fields += ' ';
        if (f.name == "message") {
            // A text message is written without name or quotes, other fields as name=value:
            // message "ready" and port 5 give "ready port=5". A message that is not text also
            // loses its name but goes through debug_form.
            if (const auto* s = std::get_if<std::string>(&f.value)) {
                fields += *s;
                continue;
            }
            fields += debug_form(f.value);
            continue;
        }
        fields += f.name;
        fields += '=';
        fields += debug_form(f.value);
    }
    std::string line(level_name(event.level));
    line += ' ';
    line += event.target;
    line += ": ";
    // The limit applies to the joined fields alone; level and target are always written whole.
    line += cut_chars(fields, kEventFieldsMaxChars);
    return line;
}

void log_structured_event(const LogEvent& event) {
    try {
        if (!telemetry_log_filter(event.level, event.target)) return;
        log_line(kAppLog, format_structured_event(event));
    } catch (...) {
    }
}

// Skips the level and target filter, so these lines are passed to the log whatever their content.
void log_internet_line(std::string_view text) {
    try {
        std::string line = "internet: ";
        line += text;
        log_line(kAppLog, line);
    } catch (...) {
    }
}

}  // namespace ryn::app
