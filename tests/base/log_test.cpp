/*
 * Checks where log output goes as sinks are installed, replaced and removed. The sinks are shared
 * by the whole process, so each test installs the set it needs first, and an empty set brings back
 * the defaults. One helper sends the same five events and one network line in both tests, which
 * makes the default and the redirected output comparable.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace ryn::base {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The two telemetry calls differ: one is an ordinary info event with the telemetry target, the
// other goes through log_telemetry. Without sinks only the first is printed.
void log_one_of_each() {
    log_event(LogLevel::warn, "ryn_capture", "uyarı");
    log_event(LogLevel::error, "ryn_capture", "hata");
    log_event(LogLevel::info, "ryn_capture", "bilgi");
    log_event(LogLevel::info, kTelemetryTarget, "ölçüm olayı");
    log_telemetry("oturum özeti");
    log_network_line("sunucuya ulaşıldı");
}

TEST(Log, WithoutSinksWarningsAndNetworkLinesGoToStandardErrorAndTelemetryIsNotCollected) {
    install_log_sinks({});
    EXPECT_FALSE(telemetry_enabled());
    CaptureStderr();
    log_one_of_each();
    // Two of the six calls leave no trace here: the plain info event "bilgi" and the log_telemetry
    // text.
    EXPECT_EQ(GetCapturedStderr(),
              "WARN ryn_capture: uyarı\n"
              "ERROR ryn_capture: hata\n"
              "INFO ryn_telemetry: ölçüm olayı\n"
              "ryn-transport: sunucuya ulaşıldı\n");
}

TEST(Log, InstalledSinksTakeEverythingAndAnEmptyOneRestoresTheDefault) {
    using Event = std::tuple<LogLevel, std::string, std::string>;
    std::vector<Event> events;
    std::vector<std::string> lines;
    // These sinks hold references to the test's locals, so they must be replaced before the test
    // returns.
    install_log_sinks({.event = [&](LogLevel l, std::string_view t, std::string_view x) { events.emplace_back(l, t, x); },
                       .network = [&](std::string_view line) { lines.emplace_back(line); }});
    EXPECT_TRUE(telemetry_enabled());
    CaptureStderr();
    log_one_of_each();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(events, (std::vector<Event>{{LogLevel::warn, "ryn_capture", "uyarı"},
                                          {LogLevel::error, "ryn_capture", "hata"},
                                          {LogLevel::info, "ryn_capture", "bilgi"},
                                          {LogLevel::info, "ryn_telemetry", "ölçüm olayı"},
                                          {LogLevel::info, "ryn_telemetry", "oturum özeti"}}));
    EXPECT_EQ(lines, std::vector<std::string>{"sunucuya ulaşıldı"});

    // Only the network's lines: events fall back to standard error, telemetry stops.
    install_log_sinks({.network = [&](std::string_view line) { lines.emplace_back(line); }});
    EXPECT_FALSE(telemetry_enabled());
    CaptureStderr();
    log_telemetry("kayıp");
    log_event(LogLevel::warn, "t", "w");
    log_network_line("ikinci");
    EXPECT_EQ(GetCapturedStderr(), "WARN t: w\n");
    EXPECT_EQ(lines.back(), "ikinci");

    install_log_sinks({});
    CaptureStderr();
    log_network_line("üçüncü");
    EXPECT_EQ(GetCapturedStderr(), "ryn-transport: üçüncü\n");
    // One line came from the first set of sinks and "ikinci" from the second; the third went to
    // standard error.
    EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace ryn::base
