#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "testing/virtual_clock.hpp"
#include "viewer/connect/full_host_retry.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::viewer;
using namespace ryn::viewer::connect;

namespace {

class RecordingSink final : public EventSink {
public:
    base::Status<std::string> emit(const ViewerEvent& event) override {
        if (const auto* p = std::get_if<ConnectProgress>(&event)) steps.push_back(p->step);
        return base::ok;
    }
    std::vector<ConnectStep> steps;
};

const char* const kTooMany = "too_many";

// A host turning attempts away as full: the viewer says it tries again, waits half a second, then
// a second, on its clock, and tries again, three attempts in all; the last refusal, or any other
// outcome at once, is the result as it came.
TEST(FullHostRetry, TriesAgainAFewTimesWithAGrowingPauseSayingSo) {
    struct Case {
        const char* name;
        std::vector<const char*> outcomes;  // each attempt's error kind, or nullptr: in
        std::vector<base::Duration> at;     // when each attempt starts, after the first
        std::optional<const char*> error;   // the result's error kind, or none: in
    };
    const Case cases[] = {
        {"in at once", {nullptr}, {0ms}, std::nullopt},
        {"turned away once, in at the second", {kTooMany, nullptr}, {0ms, 500ms}, std::nullopt},
        {"turned away twice, in at the third", {kTooMany, kTooMany, nullptr}, {0ms, 500ms, 1500ms}, std::nullopt},
        {"turned away three times: the last refusal is shown", {kTooMany, kTooMany, kTooMany}, {0ms, 500ms, 1500ms}, kTooMany},
        {"another failure is shown at once", {"consent_denied"}, {0ms}, "consent_denied"},
        {"turned away, then another failure", {kTooMany, "pin_failed"}, {0ms, 500ms}, "pin_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ryn::testing::VirtualTaskClock clock;
        const base::Instant t0 = clock.now();
        RecordingSink sink;
        std::vector<base::Duration> started;
        std::optional<base::Result<ViewerSessionInfo, CommandError>> result;
        auto attempt = [&]() -> asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> {
            const std::size_t n = started.size();
            started.push_back(clock.now() - t0);
            if (n >= c.outcomes.size()) co_return base::Err{new_command_error("unexpected", "")};
            if (!c.outcomes[n]) co_return ViewerSessionInfo{};
            co_return base::Err{new_command_error(c.outcomes[n], "Biraz sonra tekrar deneyin.")};
        };
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            result = co_await with_full_host_retries(sink, clock, attempt);
        }, asio::detached);
        // Not a moment before each pause is over.
        for (std::size_t i = 1; i < c.at.size(); ++i) {
            clock.run_until(io, t0 + c.at[i] - 1ms, [] { return false; });
            EXPECT_EQ(started.size(), i);
        }
        clock.run_until(io, t0 + 10s, [&] { return result.has_value(); });
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(started, c.at);
        EXPECT_EQ(result->has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(result->error().kind, *c.error);
        }
        EXPECT_EQ(sink.steps, std::vector<ConnectStep>(c.at.size() - 1, ConnectStep::retrying_full_host));
        EXPECT_FALSE(connect_step_message(ConnectStep::retrying_full_host).empty());
    }
}

}  // namespace
