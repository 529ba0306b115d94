#include "app/shell/log_facade.hpp"

#include "app/logs/event_sink.hpp"
#include "host/admission/host_log.hpp"
#include "media/source/log.hpp"
#include "rendezvous/log.hpp"

namespace ryn::app {

void install_structured_event_sink() {
    capture::set_log_sink([](capture::LogLevel level, std::string_view target, std::string_view text) {
        LogLevel l = level == capture::LogLevel::error  ? LogLevel::Error
                     : level == capture::LogLevel::warn ? LogLevel::Warn
                                                        : LogLevel::Info;
        log_structured_event(LogEvent{l, std::string(target), {{"message", std::string(text)}}});
    });
    host::set_telemetry_hook([](const std::string& message) {
        log_structured_event(LogEvent{LogLevel::Info, std::string(kTelemetryTarget), {{"message", message}}});
    });
}

void install_internet_log_hooks() {
    host::set_transport_log_hook([](const std::string& text) { log_internet_line(text); });
    rendezvous::set_rendezvous_log_hook([](const std::string& text) { log_internet_line(text); });
}

}  // namespace ryn::app
