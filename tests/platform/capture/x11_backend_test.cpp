#include "platform/capture/backend.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "testing/host/h264_decoder.hpp"
#include "testing/x11/x11_draw.hpp"
#include "testing/x11/x_required.hpp"
#include "testing/x11/x_session.hpp"

namespace ryn::platform::capture {
namespace {

namespace t = ryn::testing;

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = t::Xvfb::start(640, 480, &why);
        RYN_REQUIRE_X(xvfb_ != nullptr, why);
    }
    std::unique_ptr<t::Xvfb> xvfb_;
};

struct Frames {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Frame> got;
    bool closed = false;
    SessionCallbacks callbacks() {
        return {[this](Frame f) {
                    std::lock_guard l(m);
                    got.push_back(std::move(f));
                    cv.notify_all();
                },
                [this] {
                    std::lock_guard l(m);
                    closed = true;
                    cv.notify_all();
                }};
    }
    template <class P>
    bool wait(P pred) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return pred(); });
    }
};

TEST_F(X11Capture, MonitorsPictureAndClosedNotice) {
    auto backend = make_x11_backend(xvfb_->display());
    ASSERT_TRUE(backend->is_capture_supported().has_value());
    t::X11Client x(xvfb_->display());
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.set_monitor("SOL", 0, 0, 320, 240, false));
    ASSERT_TRUE(x.set_monitor("SAG", 320, 0, 320, 240, true));
    auto monitors = backend->enumerate_monitors();
    bool left = false, right_primary = false;
    for (auto& m : monitors) {
        left |= m.name == "SOL" && m.width == 320 && m.left == 0;
        right_primary |= m.name == "SAG" && m.primary && m.left == 320;
    }
    EXPECT_TRUE(left);
    EXPECT_TRUE(right_primary);

    std::vector<std::uint8_t> red(320 * 240 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = 200;
    ASSERT_TRUE(x.put_bgrx(320, 0, 320, 240, red));

    auto device = backend->create_device(true);
    ASSERT_TRUE(device.has_value());
    Frames frames;
    auto session = backend->create_session(*device, "SAG", frames.callbacks());
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE((*session)->set_cursor_capture(false).has_value());
    ASSERT_TRUE((*session)->start().has_value());
    ASSERT_TRUE(frames.wait([&] { return !frames.got.empty(); }));
    {
        std::lock_guard l(frames.m);
        const Frame& f = frames.got.back();
        EXPECT_EQ(f.content_width, 320u);
        EXPECT_EQ(f.texture->width, 320u);
        EXPECT_EQ(f.texture->pixels[2], 200);
        EXPECT_EQ(f.texture->pixels[1], 0);
    }
    // A new picture wakes the session. The session reuses the memory of pictures nobody holds:
    // one still held keeps what it showed.
    const std::size_t before = frames.got.size();
    for (std::size_t i = 0; i < red.size(); i += 4) red[i + 1] = 90;
    ASSERT_TRUE(x.put_bgrx(320, 0, 320, 240, red));
    ASSERT_TRUE(frames.wait([&] { return frames.got.size() > before && frames.got.back().texture->pixels[1] == 90; }));
    {
        std::lock_guard l(frames.m);
        EXPECT_EQ(frames.got.front().texture->pixels[1], 0);
        frames.got.clear();  // let go: their memory serves the next pictures
    }
    // A picture taken while the screen was being drawn may be half new; a whole one follows.
    const auto whole = [](const Frame& f, std::uint8_t green) {
        const auto& p = f.texture->pixels;
        return p[1] == green && p[p.size() - 3] == green;
    };
    std::optional<Frame> held;
    for (int round = 0; round < 4; ++round) {
        const auto green = static_cast<std::uint8_t>(100 + round);
        for (std::size_t i = 0; i < red.size(); i += 4) red[i + 1] = green;
        ASSERT_TRUE(x.put_bgrx(320, 0, 320, 240, red));
        ASSERT_TRUE(frames.wait([&] { return !frames.got.empty() && whole(frames.got.back(), green); }));
        std::lock_guard l(frames.m);
        if (held) {
            EXPECT_TRUE(whole(*held, static_cast<std::uint8_t>(green - 1))) << "a picture held is never written over";
        }
        held = frames.got.back();
        frames.got.clear();
    }

    ASSERT_TRUE(x.delete_monitor("SAG"));
    EXPECT_TRUE(frames.wait([&] { return frames.closed; }));
    (*session)->close();
}

// A capture start asks the server with a backend of its own, often just after another backend
// closed; when that was the server's last client the server resets and closes connections that
// arrive meanwhile. A backend made at such a moment must still see the server's monitor (the one
// the server makes for its screen), never report none.
TEST(X11CaptureAfterReset, MonitorFoundByBackendMadeAsTheLastClientLeft) {
    ryn::testing::XSession x(false, false, {"-screen", "0", "640x480x24"});
    RYN_REQUIRE_X(x.ok(), "Xvfb");
    for (int round = 0; round < 20; ++round) {
        auto backend = make_x11_backend(x.display());
        auto supported = backend->is_capture_supported();
        EXPECT_TRUE(supported.has_value()) << "round " << round << ": " << (supported ? "" : supported.error());
        auto monitors = backend->enumerate_monitors();
        ASSERT_EQ(monitors.size(), 1u) << "round " << round;
        EXPECT_EQ(monitors[0].width, 640u);
        auto size = backend->item_size(monitors[0].name);
        EXPECT_TRUE(size.has_value()) << "round " << round << ": " << (size ? "" : size.error().text);
        if (HasFailure()) break;
    }  // each round's backend was the server's only client
}

TEST(DeviceFaultsTest, CreationAndRemovalCanFail) {
    auto faults = std::make_shared<DeviceFaults>();
    auto backend = make_x11_backend(":99999", faults);
    faults->fail_hardware = true;
    EXPECT_FALSE(backend->create_device(true).has_value());
    auto soft = backend->create_device(false);
    ASSERT_TRUE(soft.has_value());
    EXPECT_FALSE((*soft)->removed_reason());
    faults->removed = true;
    EXPECT_TRUE((*soft)->removed_reason());
    EXPECT_FALSE(backend->is_capture_supported().has_value());
    EXPECT_TRUE(backend->enumerate_monitors().empty());
}

}  // namespace
}  // namespace ryn::platform::capture
