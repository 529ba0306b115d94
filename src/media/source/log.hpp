#pragma once
// Log events of the capture component (level, target, text). By default WARN and ERROR go to
// stderr; the application or a test may install its own sink.

#include <functional>
#include <string>
#include <string_view>

namespace ryn::capture {

enum class LogLevel { info, warn, error };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;

// Replaces the sink (nullptr restores the default). Thread-safe.
void set_log_sink(LogSink sink);
void log_event(LogLevel level, std::string_view target, std::string_view text);

}  // namespace ryn::capture
