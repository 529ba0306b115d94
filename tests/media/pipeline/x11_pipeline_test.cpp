// The pipeline on a real X server (a private Xvfb): a known picture goes through capture,
// conversion and the software encoder, and comes back from the decoder close to the original.

#include <gtest/gtest.h>

#include <cmath>

#include "media/convert/nv12_frame.hpp"
#include "testing/eventually.hpp"
#include "testing/host/h264_decoder.hpp"
#include "testing/host/pipeline_fixtures.hpp"
#include "testing/x11/x11_draw.hpp"
#include "testing/x11/x_required.hpp"

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

// Each test gets its own 640×480 X server. The members are destroyed in reverse order, so
// platform_ and client_, which were made from the display, go before the server that owns it.
class X11Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = testing::Xvfb::start(640, 480, &why);
        // This has to come before the first use of xvfb_ below, which would otherwise dereference
        // a null pointer when the server did not start.
        RYN_REQUIRE_X(xvfb_ != nullptr, why);
        client_ = std::make_unique<testing::X11Client>(xvfb_->display());
        platform_ = testing::pattern_platform();
        // Only capture and cursor are replaced. The other parts of the platform stay as
        // pattern_platform() built them.
        platform_.capture = platform::capture::make_x11_backend(xvfb_->display());
        platform_.cursor = platform::cursor::make_x11_cursor_source(xvfb_->display());
    }
    source::CaptureConfig config() const {
        source::CaptureConfig c;
        c.source = source::MonitorSource{0};
        // Comes back as the last number of the VideoInfo that the tests compare.
        c.fps = 30;
        c.bitrate = 4000000;
        c.hardware_encoder = true;  // no hardware encoder here: the software one is used
        return c;
    }
    std::unique_ptr<testing::Xvfb> xvfb_;
    std::unique_ptr<testing::X11Client> client_;
    CapturePlatform platform_;
};

// Soft shapes and a few hard edges: what a desktop roughly looks like.
std::vector<std::uint8_t> known_picture(std::uint32_t w, std::uint32_t h) {
    // Four bytes per pixel. The cast makes the product a size_t from the first factor on, and the
    // fourth byte of each pixel keeps the zero it gets here.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // Both bounds are exclusive: the box covers columns 101 to 299 and rows 81 to 199, and
            // its edges are the hard ones in the picture.
            const bool box = x > 100 && x < 300 && y > 80 && y < 200;
            // Integer division keeps the ramp inside a byte: with w = 640, x = 320 gives 127 and x
            // = 639 gives 254.
            p[0] = box ? 240 : static_cast<std::uint8_t>(x * 255 / w);
            p[1] = box ? 240 : static_cast<std::uint8_t>(y * 255 / h);
            // The wave runs between 28 and 228, so the cast cannot wrap. One period is about 251
            // pixels.
            p[2] = box ? 30 : static_cast<std::uint8_t>(128 + 100 * std::sin(x / 40.0));
        }
    }
    return px;
}

TEST_F(X11Pipeline, KnownPictureComesBackCloseToTheOriginal) {
    const auto picture = known_picture(640, 480);
    // Drawn before the capture starts, so that the first picture taken already shows it.
    ASSERT_TRUE(client_->put_bgrx(0, 0, 640, 480, picture));
    auto h = start_capture(config(), platform_);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    auto& handle = **h;
    EXPECT_TRUE(handle.is_capturing());
    EXPECT_EQ(handle.video_info(), (source::VideoInfo{640, 480, 30}));
    handle.set_separate_cursor(true);  // the cursor stays out of the picture
    auto rx = handle.subscribe();

    // The reference takes the same kind of conversion but skips the encoder and decoder, so the
    // comparison below is luma against luma.
    convert::Nv12Frame original = convert::Nv12Frame::black(640, 480);
    ASSERT_TRUE(convert::bgra_to_nv12(picture, 640 * 4, 640, 480, original).has_value());
    testing::H264Decoder decoder;
    std::optional<source::EncodedChunk> first;
    double best = 0;
    // A still screen gives one picture (and later only forced key frames).
    for (int i = 0; i < 3; ++i) {
        // The first wait is long because the pipeline is still starting. Later waits are short,
        // and a timeout there just ends the loop, since a still screen may send nothing more.
        auto c = rx.receive_for(i == 0 ? 3s : 400ms);
        if (!c) break;
        if (!first) first = c;
        // The luma plane is the first 640 × 480 = 307200 bytes of the NV12 data; chroma follows
        // and is not compared. The best picture counts, so a weaker early one does not fail the
        // test.
        for (auto& pic : decoder.decode(c->bytes())) best = std::max(best, testing::psnr(pic.luma, std::span(original.data).first(640 * 480)));
    }
    ASSERT_TRUE(first);
    EXPECT_GE(best, 35.0);
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_TRUE(first->key_frame);
    // A new decoder has no state from earlier chunks, so a picture out of it proves that the key
    // frame brings along everything it needs.
    testing::H264Decoder alone;
    EXPECT_EQ(alone.decode(first->bytes()).size(), 1u) << "a key frame decodes on its own";
    // Polled rather than checked once, because the cursor setting need not have reached the
    // capture yet.
    EXPECT_TRUE(testing::eventually([&] { return handle.cursor_excluded(); }));
    EXPECT_EQ(handle.encoder_info().hardware, false);

    // A new picture on the screen reaches the subscriber.
    std::vector<std::uint8_t> white(640 * 480 * 4, 255);
    ASSERT_TRUE(client_->put_bgrx(0, 0, 640, 480, white));
    bool seen = false;
    // Chunks made before the screen changed may still be on their way, so up to 60 are tried. The
    // same decoder goes on, as these chunks may build on earlier pictures.
    for (int i = 0; i < 60 && !seen; ++i) {
        auto c = rx.receive_for(3s);
        ASSERT_TRUE(c);
        // Sample 1000 is row 1, column 360, which is dark in the first picture, so only the white
        // screen can push it above 230. The |= keeps a hit when one chunk yields several pictures.
        for (auto& pic : decoder.decode(c->bytes())) seen |= pic.luma[1000] > 230;
    }
    EXPECT_TRUE(seen);
}

TEST_F(X11Pipeline, CursorSamplesShapeAndPosition) {
    auto h = start_capture(config(), platform_);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    ASSERT_TRUE(client_->warp_pointer(0, 0));
    auto first = (*h)->sample_cursor();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->position);
    // A position is the centre of the pixel as a fraction of the screen: (0 + 0.5) / 640 here, and
    // 639.5 / 640 at the right edge, so it stays strictly between 0 and 1.
    EXPECT_FLOAT_EQ(first->position->x, 0.5f / 640);
    EXPECT_FLOAT_EQ(first->position->y, 0.5f / 480);
    EXPECT_TRUE(first->showing);
    ASSERT_TRUE(first->shape);
    EXPECT_LE(first->shape->width, 128u);
    EXPECT_LE(first->shape->height, 128u);
    EXPECT_NE(first->shape->id, 0u);

    ASSERT_TRUE(client_->warp_pointer(639, 479));
    auto second = (*h)->sample_cursor();
    ASSERT_TRUE(second && second->position);
    EXPECT_FLOAT_EQ(second->position->x, 639.5f / 640);
    EXPECT_FLOAT_EQ(second->position->y, 479.5f / 480);
    // Compares addresses, so an equal copy of the image would fail.
    EXPECT_EQ(second->shape.get(), first->shape.get()) << "same cursor: the same image object";
}

TEST_F(X11Pipeline, MonitorThatGoesAwayEndsInMonitorLost) {
    // Made before the capture starts, so that no line of the session is missed.
    testing::LogCapture logs;
    // Monitor 0 is then this 320×240 area and not the whole 640×480 screen, as the video_info
    // check below confirms.
    ASSERT_TRUE(client_->set_monitor("YAN", 0, 0, 320, 240, true));
    auto h = start_capture(config(), platform_);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    auto state = (*h)->subscribe_state();
    EXPECT_EQ((*h)->video_info(), (source::VideoInfo{320, 240, 30}));
    auto rx = (*h)->subscribe();
    // Waiting for a chunk makes sure the monitor disappears from a running session and not during
    // setup.
    ASSERT_TRUE(rx.receive_for(3s));
    ASSERT_TRUE(client_->delete_monitor("YAN"));
    // Closed notice, then five failed rebuilds (0.3 + 0.6 + 0.9 + 1.2 + 1.5 s), then the failure.
    EXPECT_TRUE(testing::eventually([&] { return state.borrow().kind == source::CaptureState::Kind::Failed; }, 10000ms));
    // The text is the same as for a monitor missing at setup. Only the kind tells them apart:
    // MonitorLost here, NoMonitor there.
    EXPECT_EQ(state.borrow().failure, (source::CaptureFailure{"monitör bulunamadı", source::CaptureFailureKind::MonitorLost}));
    EXPECT_EQ(logs.count("ekran yakalama yeniden kuruluyor (1/5): yakalanan ekran kapandı"), 1);
    EXPECT_EQ(logs.count("yakalama oturumu durdu: MonitorLost: monitör bulunamadı"), 1);
    // ended() stays false while chunks are queued, so the queue has to be emptied first.
    while (rx.try_receive()) {
    }
    EXPECT_TRUE(rx.ended());
    // The loop now waits 2 s before it builds again; a stop ends that wait at once.
    const auto t0 = std::chrono::steady_clock::now();
    (*h)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // A stop replaces the earlier Failed state.
    EXPECT_EQ(state.borrow().kind, source::CaptureState::Kind::Stopped);
}

TEST(MonitorSetup, MissingMonitorIndexIsNoMonitor) {
    testing::LogCapture logs;
    CapturePlatform p = testing::pattern_platform();
    p.capture = std::make_shared<ryn::testing::FakeBackend>();
    source::CaptureConfig c;
    c.source = source::MonitorSource{3};
    // An index without a monitor fails in start_capture itself, so the caller gets an error and no
    // handle.
    auto r = start_capture(c, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (source::CaptureFailure{"monitör bulunamadı", source::CaptureFailureKind::NoMonitor}));
    EXPECT_EQ(logs.count("yakalama durdu: NoMonitor: monitör bulunamadı"), 1);
}

TEST(MonitorSetup, SizeChangeEndsStreamsAndRepublishes) {
    testing::LogCapture logs;
    auto backend = std::make_shared<ryn::testing::FakeBackend>();
    CapturePlatform p = testing::pattern_platform();
    p.capture = backend;
    source::CaptureConfig c;
    c.source = source::MonitorSource{0};
    c.hardware_encoder = false;
    auto h = start_capture(c, p);
    ASSERT_TRUE(h.has_value());
    auto rx = (*h)->subscribe();
    // The old size must be streaming before it changes; otherwise the new one could simply be
    // taken at setup.
    ASSERT_TRUE(rx.receive_for(3s));
    backend->set_monitors({{"FAKE-1", 0, 0, 400, 300, true}});
    // Every poll empties the queue first, because the stream counts as ended only when nothing is
    // left in it.
    EXPECT_TRUE(testing::eventually([&] {
        while (rx.try_receive()) {
        }
        return rx.ended();
    }));
    // Read right after the old stream ended, so the new size has to be published by then.
    EXPECT_EQ((*h)->video_info(), (source::VideoInfo{400, 300, 30}));
    EXPECT_EQ(logs.count("ekran boyutu değişti: 320×240 → 400×300"), 1);
    auto again = (*h)->subscribe();
    auto chunk = again.receive_for(3s);
    ASSERT_TRUE(chunk);
    // One chunk gives a picture in a new decoder, so the new subscriber's stream starts with a key
    // frame of the new size.
    testing::H264Decoder d;
    auto pics = d.decode(chunk->bytes());
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].width, 400u);
}

}  // namespace
}  // namespace ryn::media::pipeline
