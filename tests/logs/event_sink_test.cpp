/*
 * Checks which log events are kept and how a kept event is written as one line of text. The filter
 * decides on level and target alone, while the formatter takes the whole event and writes its
 * fields in the order given.
 */
#include <gtest/gtest.h>

#include "logs/event_sink.hpp"

namespace {

using namespace ryn::logs;

// The target ryn_telemetry passes at any level, but only as an exact match: neither a longer nor a
// shorter name counts. Other targets need Warn or Error.
TEST(EventSink, FilterKeepsWarningsAndTelemetryOnly) {
    struct Case {
        LogLevel level;
        const char* target;
        bool kept;
    };
    const Case cases[] = {
        {LogLevel::Info, "ryn_telemetry", true},
        {LogLevel::Trace, "ryn_telemetry", true},
        {LogLevel::Info, "ryn_capture::pipeline", false},
        {LogLevel::Warn, "ryn_capture::pipeline", true},
        {LogLevel::Error, "x", true},
        {LogLevel::Info, "ryn_telemetry::x", false},
        {LogLevel::Debug, "ryn_telemetr", false},
    };
    for (const Case& c : cases) EXPECT_EQ(telemetry_log_filter(c.level, c.target), c.kept) << c.target;
}

TEST(EventSink, LineTable) {
    struct Case {
        LogEvent event;
        std::string line;
    };
    // The message value stands bare, while other strings are quoted and escaped. Without fields
    // the trailing space remains, and 2.0 keeps its decimal.
    const std::vector<Case> cases = {
        {{LogLevel::Info, "ryn_telemetry", {{"message", std::string("oturum")}, {"rtt_ms", std::int64_t{12}}}},
         "INFO ryn_telemetry: oturum rtt_ms=12"},
        {{LogLevel::Info, "ryn_telemetry", {{"rtt_ms", std::int64_t{12}}, {"message", std::string("oturum")}}},
         "INFO ryn_telemetry: rtt_ms=12 oturum"},
        {{LogLevel::Warn, "t", {{"ad", std::string("a\"b\\c\nd")}}}, "WARN t: ad=\"a\\\"b\\\\c\\nd\""},
        {{LogLevel::Error, "t", {}}, "ERROR t: "},
        {{LogLevel::Warn, "t", {{"ok", true}, {"b", LogBytes{{0x0a, 0xff}}}, {"u", std::uint64_t{7}}}},
         "WARN t: ok=true b=[0a ff] u=7"},
        {{LogLevel::Warn, "t", {{"f", 1.5}, {"g", 1e16}, {"h", 2.0}}}, "WARN t: f=1.5 g=1e16 h=2.0"},
        {{LogLevel::Warn, "t", {{"ad", std::string("İş")}}}, "WARN t: ad=\"İş\""},
    };
    for (const Case& c : cases) EXPECT_EQ(format_structured_event(c.event), c.line);
}

TEST(EventSink, FieldsCutAt600CharactersNeverInsideACharacter) {
    std::string text;
    // This letter takes two bytes in UTF-8, so the cut must fall after 1200 bytes; a limit counted
    // in bytes would keep just 300 letters.
    for (int i = 0; i < 700; ++i) text += "ş";
    LogEvent e{LogLevel::Warn, "t", {{"message", text}}};
    std::string line = format_structured_event(e);
    std::string expect = "WARN t: ";
    for (int i = 0; i < 600; ++i) expect += "ş";
    EXPECT_EQ(line, expect);
}

}  // namespace
