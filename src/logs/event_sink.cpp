/*
 * Renders structured log events as text and writes them to the application log. An event first
 * passes a filter on level and target; its fields are then joined with spaces, cut to a maximum
 * length and put behind the level and target. String values are quoted and escaped, except a text
 * field named "message", which goes in bare. Both logging functions swallow exceptions, so a
 * failed log write does not disturb the caller.
 */
#include "logs/event_sink.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "logs/text_log.hpp"
#include "wire/cbor/utf8.hpp"
#include "wire/text_clean.hpp"

namespace ryn::logs {

namespace {

// Covers control characters, the soft hyphen, zero-width characters, line and paragraph
// separators, direction marks and overrides, and the byte order mark: characters that show
// nothing, break the line or reorder the text around them.
bool non_printable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const wire::Utf8Char c = wire::read_utf8_char(text, i);
        // Advances by whole characters, not bytes; the loop relies on the length being at least 1.
        i += c.length;
        const char32_t cp = c.cp;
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
                    wire::cbor::append_utf8(out, cp);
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
    // Zero is tested apart because its magnitude is below 1e-4 and would otherwise take the
    // exponent form.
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
    // Keeps a whole float distinguishable from an integer: 3.0 formats as "3" and becomes "3.0",
    // while 0.25 is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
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
    // Reached only by a value outside the cases above, such as one cast from an integer.
    return "INFO";
}

bool telemetry_log_filter(LogLevel level, std::string_view target) {
    // Warnings and errors pass from any target, lower levels only from the telemetry target.
    return level == LogLevel::Warn || level == LogLevel::Error || target == kTelemetryTarget;
}

std::string debug_form(const LogValue& value) {
    struct Visitor {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return float_text(v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const std::string& v) const { return quote_text(v); }
        std::string operator()(const LogBytes& v) const {
            std::string out = "[";
            for (std::size_t i = 0; i < v.bytes.size(); ++i) {
                // The space goes before each byte but the first: 0a and ff give "[0a ff]", no
                // bytes give "[]".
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
        // Tests the text so far, not the field's position, so an empty leading message causes no
        // stray space.
        if (!fields.empty()) fields += ' ';
        if (f.name == "message") {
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
    // Only the fields are cut, so the level and target stay whole and the line can exceed the
    // maximum by their length.
    line += wire::cut_to_chars(fields, kEventFieldsMaxChars);
    return line;
}

void log_structured_event(const LogEvent& event) {
    try {
        // Filtering comes first, so a dropped event costs no formatting.
        if (!telemetry_log_filter(event.level, event.target)) return;
        log_line(kAppLog, format_structured_event(event));
    } catch (...) {
    }
}

void log_internet_line(std::string_view text) {
    try {
        // These lines go straight to the log, without the level filter or the length cut used for
        // events.
        std::string line = "internet: ";
        line += text;
        log_line(kAppLog, line);
    } catch (...) {
    }
}

}  // namespace ryn::logs
