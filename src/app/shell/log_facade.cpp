/*
 * Connects the base library's two log outputs, structured events and network lines, to the
 * application's log functions, translating the level on the way.
 */
#include "app/shell/log_facade.hpp"

#include "logs/event_sink.hpp"
#include "base/log.hpp"

namespace ryn::app::shell {

void install_program_log_sinks() {
    base::install_log_sinks({
        .event =
            [](base::LogLevel level, std::string_view target, std::string_view text) {
                // A level other than error, warn or info falls through to Debug, so a level added
                // later would be logged as Debug too.
                const logs::LogLevel l = level == base::LogLevel::error  ? logs::LogLevel::Error
                                   : level == base::LogLevel::warn ? logs::LogLevel::Warn
                                   : level == base::LogLevel::info ? logs::LogLevel::Info
                                                                   : logs::LogLevel::Debug;
                logs::log_structured_event(logs::LogEvent{l, std::string(target), {{"message", std::string(text)}}});
            },
        .network = [](std::string_view line) { logs::log_internet_line(line); },
    });
}

}  // namespace ryn::app::shell
