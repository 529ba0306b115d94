#include "media/capture/screen_capture.hpp"

#include <gtest/gtest.h>

#include "testing/host/fake_capture_backend.hpp"

namespace ryn::media::capture {
namespace {

TEST(Monitors, PrimaryFirstAndAtMost64) {
    ryn::testing::FakeBackend b;
    std::vector<platform::capture::MonitorEntry> list;
    for (int i = 0; i < 70; ++i) {
        std::string name = "M";
        name += std::to_string(i);  // (a string literal plus a temporary trips a compiler warning at -O3)
        list.push_back({name, i * 10, 0, 10, 10, i == 1});
    }
    b.set_monitors(list);
    auto m = enumerate_monitors(b);
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(m[0].name, "M1");
    EXPECT_EQ(m[0].index, 0u);
    EXPECT_EQ(m[1].name, "M0");
    EXPECT_EQ(m[63].index, 63u);
    EXPECT_EQ(find_monitor_rect(b, "M2"), (platform::capture::Rect{20, 0, 10, 10}));
    EXPECT_FALSE(find_monitor_rect(b, "yok"));
}

TEST(Monitors, SizeChecks) {
    auto ok = validate_capture_size(1921, 1081);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
    auto bad = validate_capture_size(1, 1080);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(source::describe_capture_error(bad.error()), "yakalama oturumu kurulamadı: ekran boyutu geçersiz: 1×1080");
    EXPECT_FALSE(validate_capture_size(2, 32769).has_value());
}

TEST(Device, FallsBackThenNamesBothErrors) {
    ryn::testing::FakeBackend b;
    b.faults->fail_hardware = true;
    EXPECT_TRUE(create_capture_device(b).has_value());
    b.faults->fail_software = true;
    auto r = create_capture_device(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(source::describe_capture_error(r.error()), "yakalama aygıtı oluşturulamadı: donanım: donanım aygıtı yok; yazılım: yazılım aygıtı yok");
}

TEST(Session, SlotKeepsNewestFrameAndReportsClose) {
    auto b = std::make_shared<ryn::testing::FakeBackend>();
    b->frame_period = std::chrono::milliseconds(2);
    std::atomic<int> wakes{0};
    auto s = build_capture_session(*b, "FAKE-1", [&] { wakes++; }, true);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE((*s)->cursor_capture);
    // Built is not started: no picture is taken until the session is started.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(b->frames_delivered.load(), 0u);
    EXPECT_EQ(b->sessions_reading.load(), 0);
    ASSERT_TRUE(start_capture_session(**s).has_value());
    ASSERT_TRUE(start_capture_session(**s).has_value());  // idempotent
    EXPECT_EQ(b->sessions_reading.load(), 1);
    std::optional<platform::capture::Frame> f;
    for (int i = 0; i < 400 && (!f || b->frames_delivered.load() < 3); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (auto g = (*s)->slot->take()) f = std::move(g);
    }
    ASSERT_TRUE(f);
    EXPECT_GT(wakes.load(), 1);
    EXPECT_GT(b->frames_delivered.load(), 1u) << "older frames were replaced, only the newest waits";
    b->remove_monitor("FAKE-1");
    for (int i = 0; i < 200 && !(*s)->slot->closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE((*s)->slot->closed);
    close_capture_session(**s);
    close_capture_session(**s);  // idempotent
}

TEST(Session, CursorToggleRefusalIsNotRetried) {
    auto b = std::make_shared<ryn::testing::FakeBackend>();
    b->cursor_toggle_fails = true;
    auto s = build_capture_session(*b, "FAKE-1", [] {}, false);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(set_cursor_capture(**s, false));
    EXPECT_TRUE((*s)->cursor_toggle_unsupported);
    EXPECT_TRUE((*s)->cursor_capture);
    b->cursor_toggle_fails = false;
    EXPECT_FALSE(set_cursor_capture(**s, false));
}

TEST(Session, RemovedDeviceWinsOverFrameError) {
    ryn::testing::FakeBackend b;
    auto d = create_capture_device(b);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(frame_error(**d, "doku", "x").kind, source::CaptureError::Kind::Frame);
    EXPECT_EQ(frame_error(**d, "doku", "x").text, "doku: x");
    b.faults->removed = true;
    EXPECT_EQ(frame_error(**d, "doku", "x").kind, source::CaptureError::Kind::DeviceLost);
}

}  // namespace
}  // namespace ryn::media::capture
