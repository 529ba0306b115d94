#include "app/shell/log_facade.hpp"

#include "app/logs/event_sink.hpp"
#include "base/log.hpp"

namespace ryn::app {

void install_program_log_sinks() {
    base::install_log_sinks({
        .event =
            [](base::LogLevel level, std::string_view target, std::string_view text) {
                const LogLevel l = level == base::LogLevel::error  ? LogLevel::Error
                                   : level == base::LogLevel::warn ? LogLevel::Warn
                                                                   : LogLevel::Info;
                log_structured_event(LogEvent{l, std::string(target), {{"message", std::string(text)}}});
            },
        .network = [](std::string_view line) { log_internet_line(line); },
    });
}

}  // namespace ryn::app
