#include <gtest/gtest.h>

#include "app/commands/front_end_events.hpp"
#include "viewer/host_silence.hpp"

namespace ryn::viewer {
namespace {

using namespace std::chrono_literals;

// Once a second, as the statistics task ticks: what arrived since the last tick, and whether the
// host counts as silent afterwards.
TEST(HostSilence, SilentOnlyAfterTwoSecondsWithoutAPictureOrAPacket) {
    struct Tick {
        std::chrono::milliseconds at;
        std::uint64_t frames;
        std::uint64_t packets;
        bool silent;
    };
    const std::vector<Tick> ticks = {
        {1000ms, 30, 40, false},   // pictures flow
        {2000ms, 60, 80, false},
        {3000ms, 60, 81, false},   // a still screen: no picture, but the host's statistics
        {4000ms, 60, 81, false},   // quiet for 1 s
        {4999ms, 60, 81, false},   // just under 2 s
        {5000ms, 60, 81, true},    // 2 s: the host is not answering
        {9000ms, 60, 81, true},    // and stays so while nothing comes
        {10000ms, 61, 81, false},  // a picture alone is a sign of life
        {12000ms, 61, 81, true},
        {13000ms, 61, 82, false},  // so is a packet alone
    };
    const base::Instant t0{};
    StatsSnapshot counters;
    HostSilence silence(counters, t0);
    for (const Tick& t : ticks) {
        SCOPED_TRACE(t.at.count());
        counters.frames_received = t.frames;
        counters.packets_received = t.packets;
        EXPECT_EQ(silence.observe(counters, t0 + t.at), t.silent);
    }
}

TEST(HostSilence, AHostSilentFromTheStartCountsFromTheStart) {
    const base::Instant t0 = base::Instant{} + 100s;
    StatsSnapshot counters;
    counters.frames_received = 5;
    counters.packets_received = 9;
    HostSilence silence(counters, t0);
    EXPECT_FALSE(silence.observe(counters, t0 + 1s));
    EXPECT_TRUE(silence.observe(counters, t0 + 2s));
}

TEST(HostSilence, ThePageHearsOfIt) {
    StatsSnapshot same;
    auto p = compute_video_stats(3, same, same, 1.0, 0.02, std::nullopt);
    p.host_silent = true;
    const std::string json = app::commands::video_stats_json(p);
    EXPECT_NE(json.find(R"("fps":0,"kbps":0,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("host_silent":true})"), std::string::npos) << json;
}

}  // namespace
}  // namespace ryn::viewer
