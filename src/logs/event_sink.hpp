#pragma once
// The one sink of structured log events: level, target and named fields. Events at WARN and
// ERROR are kept whatever their target; lower levels only for the target "ryn_telemetry"
// (compared whole). A kept event becomes one line of "uygulama.log":
//   LEVEL target: message name=value ...   (fields in event order, cut to 600 characters)

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ryn::logs {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kTelemetryTarget = "ryn_telemetry";
inline constexpr std::size_t kEventFieldsMaxChars = 600;

struct LogBytes {
    std::vector<std::uint8_t> bytes;
};

using LogValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, LogBytes>;

struct LogField {
    std::string name;
    LogValue value;
};

struct LogEvent {
    LogLevel level = LogLevel::Info;
    std::string target;
    std::vector<LogField> fields;
};

std::string_view level_name(LogLevel level);
bool telemetry_log_filter(LogLevel level, std::string_view target);

// The value as written after "name=": texts quoted with escapes, numbers in decimal, bytes as
// "[0a ff]".
std::string debug_form(const LogValue& value);
// "LEVEL target: fields" without the time prefix.
std::string format_structured_event(const LogEvent& event);
// Filter, then log_line to "uygulama.log". Never fails the caller.
void log_structured_event(const LogEvent& event);
// "internet: " + text to "uygulama.log".
void log_internet_line(std::string_view text);

}  // namespace ryn::logs
