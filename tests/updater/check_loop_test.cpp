#include <gtest/gtest.h>

#include "updater/check_loop.hpp"
#include "update_fixture.hpp"

namespace {

using namespace ryn::updater;

// Runs the background thread on the fake clock until `checks` checks have started; answers the
// fake times at which they started and ended.
struct LoopRun {
    std::vector<std::chrono::milliseconds> starts, ends;
};

LoopRun run_loop(UpdateFixture& f, int checks, std::function<void()> on_first_sleep = nullptr,
                 std::function<void(const UpdateState&)> extra = nullptr) {
    LoopRun run;
    std::mutex m;
    std::atomic<int> started{0};
    f.shared->set_listener([&](const UpdateState& s) {
        {
            std::lock_guard lock(m);
            if (s.status == UpdateStatus::denetleniyor) {
                run.starts.push_back(f.clock->elapsed());
                ++started;
            } else {
                run.ends.push_back(f.clock->elapsed());
            }
        }
        if (extra) extra(s);
    });
    std::atomic<bool> first{true};
    f.clock->on_sleep([&] {
        if (first.exchange(false) && on_first_sleep) on_first_sleep();
        // Enough checks seen: slow the loop down to real time until the test stops it.
        if (started.load() >= checks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
        UpdateCheckThread thread(f.config());
        EXPECT_TRUE(thread.running());
        for (int i = 0; i < 20000 && started.load() < checks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread.stop();
    }
    f.clock->on_sleep(nullptr);
    f.shared->set_listener(nullptr);
    return run;
}

TEST(UpdateCheckLoop, FirstCheckAfterThreeToSixMinutesThenEverySixToTwelveHours) {
    UpdateFixture f;
    f.set_manifest_text("{\"version\":\"1.4.0\"}");
    auto run = run_loop(f, 3);
    ASSERT_GE(run.starts.size(), 3u);
    using std::chrono::seconds;
    EXPECT_GE(run.starts[0], seconds(180));
    EXPECT_LE(run.starts[0], seconds(390));  // waits in 30 s steps: at most one step late
    for (std::size_t i = 1; i < 3; ++i) {
        const auto gap = run.starts[i] - run.ends[i - 1];
        EXPECT_GE(gap, seconds(21600)) << i;
        EXPECT_LE(gap, seconds(43230)) << i;
    }
    // Every sleep of the loop is one 30 s step (the fake clock moves only by them).
    EXPECT_EQ(run.starts[0].count() % 30000, 0);
}

TEST(UpdateCheckLoop, ForwardWallClockStartsTheCheckWithinAStep) {
    UpdateFixture f;
    f.set_manifest_text("{\"version\":\"1.4.0\"}");
    auto run = run_loop(f, 1, [&] { f.clock->jump_wall(86400); });
    ASSERT_GE(run.starts.size(), 1u);
    EXPECT_LE(run.starts[0], std::chrono::seconds(30));
}

TEST(UpdateCheckLoop, AFaultInsideACheckIsCaughtAndTheLoopGoesOn) {
    UpdateFixture f;
    f.set_manifest_text("{\"version\":\"1.4.0\"}");
    std::atomic<bool> thrown{false};
    auto run = run_loop(f, 2, nullptr, [&](const UpdateState& s) {
        if (s.status == UpdateStatus::denetleniyor && !thrown.exchange(true)) throw std::runtime_error("ariza");
    });
    ASSERT_GE(run.starts.size(), 2u);
    // After the fault the claim went back to "bosta" and was published.
    EXPECT_GE(run.ends.size(), 1u);
    EXPECT_EQ(f.shared->snapshot().status, UpdateStatus::bosta);
    EXPECT_GE(run.starts[1] - run.starts[0], std::chrono::seconds(21600));
}

TEST(UpdateCheckLoop, FailedBackgroundChecksAreLogged) {
    UpdateFixture f;
    f.set_manifest_text("", 503);
    const std::size_t mark = log_size();
    run_loop(f, 1);
    EXPECT_NE(log_since(mark).find("güncelleme denetimi: Güncelleme sunucusu şu anda yanıt veremiyor (HTTP 503)."),
              std::string::npos);
    // And shown: the page tells when the automatic check last ran and what it found.
    const auto s = f.shared->snapshot();
    EXPECT_TRUE(s.error && s.error->starts_with("Güncelleme sunucusu şu anda yanıt veremiyor (HTTP 503)."));
    EXPECT_TRUE(s.checked_at);
}

TEST(UpdateCheckLoop, RandomUpTo) {
    bool seen_low = false, seen_high = false;
    for (int i = 0; i < 2000; ++i) {
        const auto v = random_up_to(3);
        EXPECT_LE(v, 3u);
        seen_low |= v == 0;
        seen_high |= v == 3;
    }
    EXPECT_TRUE(seen_low);
    EXPECT_TRUE(seen_high);
    EXPECT_EQ(random_up_to(0), 0u);
}

}  // namespace
