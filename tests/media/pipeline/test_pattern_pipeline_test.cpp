// The whole pipeline on the synthetic picture: no X server needed.

#include <gtest/gtest.h>

#include <thread>

#include "testing/eventually.hpp"
#include "testing/host/pipeline_fixtures.hpp"
#include "media/test_pattern/test_pattern.hpp"
#include "testing/host/h264_decoder.hpp"
#include "testing/media/test_pattern.hpp"

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

// The bit rate is fixed here so that tests which decode or measure do not depend on a default;
// tests about other rates overwrite it.
source::CaptureConfig pattern_config(std::uint32_t w = 320, std::uint32_t h = 240, std::uint32_t fps = 30) {
    source::CaptureConfig c = ryn::testing::test_pattern_config(w, h, fps);
    c.bitrate = 2000000;
    return c;
}

TEST(StartCapture, ClampsConfiguration) {
    // Each value is wrong in its own way: 0 frames per second becomes 1, a height of 10 becomes
    // 16, and the odd width 8191 goes down to 8190, since 4:2:0 pictures need even sides.
    source::CaptureConfig c = pattern_config(8191, 10, 0);
    c.bitrate = 1000;
    auto r = clamp_capture_config(c);
    EXPECT_EQ(r.fps, 1u);
    EXPECT_EQ(r.bitrate, 200000u);
    EXPECT_EQ(std::get<source::TestPatternSource>(r.source).width, 8190u);
    EXPECT_EQ(std::get<source::TestPatternSource>(r.source).height, 16u);
    // The same limits from above: 9000 wide becomes 8192, 500 frames per second 60, and 80 Mbit/s
    // 50 Mbit/s.
    c = pattern_config(9000, 3, 500);
    c.bitrate = 80000000;
    r = clamp_capture_config(c);
    EXPECT_EQ(r.fps, 60u);
    EXPECT_EQ(r.bitrate, 50000000u);
    EXPECT_EQ(std::get<source::TestPatternSource>(r.source).width, 8192u);

    // Only the exact text "1" turns hardware off. A trailing space, "true" or "0" leaves the
    // setting alone, and a null value stands for the variable not being set.
    struct Env {
        const char* value;
        bool hardware;
    } envs[] = {{"1", false}, {"1 ", true}, {"true", true}, {"0", true}, {nullptr, true}};
    for (const auto& e : envs) {
        if (e.value) setenv("RYN_YAZILIM_KODLAYICI", e.value, 1);
        else unsetenv("RYN_YAZILIM_KODLAYICI");
        source::CaptureConfig h = pattern_config();
        // Asked for explicitly, so that a false result can come only from the environment.
        h.hardware_encoder = true;
        EXPECT_EQ(clamp_capture_config(h).hardware_encoder, e.hardware) << (e.value ? e.value : "(yok)");
    }
    // The environment belongs to the whole process; a value left behind would reach the tests that
    // run after this one.
    unsetenv("RYN_YAZILIM_KODLAYICI");
}

TEST(StartCapture, MissingEncoderLibraryFailsSetup) {
    CapturePlatform p;
    p.encoders_error = "kitaplık yok";
    auto r = start_capture(pattern_config(), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, source::CaptureFailureKind::MediaFoundationMissing);
    // The set-up fails before there is a picture size, so the message reports 0×0 although the
    // configuration asks for 320×240.
    EXPECT_TRUE(r.error().message.ends_with(" (boyut 0×0)")) << r.error().message;
}

TEST(TestPatternPipeline, DeliversDecodableVideo) {
    auto h = start_capture(pattern_config(), testing::pattern_platform());
    ASSERT_TRUE(h.has_value()) << h.error().message;
    auto& handle = **h;
    EXPECT_EQ(handle.video_info(), (source::VideoInfo{320, 240, 30}));
    // Starting only prepares the job; capturing begins with the first subscriber.
    EXPECT_FALSE(handle.is_capturing());
    // A synthetic picture has no monitor for a cursor to be on, so there is no sample at all, not
    // an empty one.
    EXPECT_FALSE(handle.sample_cursor());
    auto state = handle.subscribe_state();
    auto rx = handle.subscribe();

    testing::H264Decoder decoder;
    // The test draws the same pattern itself, one picture for each chunk received. This works only
    // while no chunk is lost: after a drop the two sequences would be out of step and the
    // comparison below would fail.
    test_pattern::TestPatternState pattern{0, 320, 240};
    convert::Nv12Frame expected;
    int decoded = 0;
    for (int i = 0; i < 45; ++i) {
        auto chunk = rx.receive_for(2s);
        ASSERT_TRUE(chunk) << "chunk " << i;
        if (i == 0) {
            EXPECT_TRUE(chunk->key_frame);
            // In H.264, type 7 is the sequence parameter set, 8 the picture parameter set and 5 a
            // slice of an IDR picture. A decoder that joins here needs both sets before the
            // slices.
            auto types = testing::nal_types(chunk->bytes());
            EXPECT_EQ(std::count(types.begin(), types.end(), 7), 1);
            EXPECT_EQ(std::count(types.begin(), types.end(), 8), 1);
            EXPECT_GE(std::count(types.begin(), types.end(), 5), 1);  // one IDR picture, maybe in several slices
        }
        test_pattern::render_test_pattern(pattern, expected);
        for (auto& pic : decoder.decode(chunk->bytes())) {
            ++decoded;
            // An NV12 frame starts with its luma plane, one byte a pixel, so the first 320 * 240
            // bytes are what the decoded luma is compared with.
            EXPECT_GE(testing::psnr(pic.luma, std::span(expected.data).first(320 * 240)), 35.0) << "frame " << i;
        }
    }
    // 45 pictures out of 45 chunks: the encoder holds none back for reordering, which would delay
    // a live view.
    EXPECT_EQ(decoded, 45);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(state.borrow().kind, source::CaptureState::Kind::Capturing);
    auto info = handle.encoder_info();
    EXPECT_EQ(info.name, "libx264");
    EXPECT_FALSE(info.hardware);
    auto stats = handle.stats();
    // At least, not exactly: the loop may have encoded further frames that are still queued.
    EXPECT_GE(stats.frames_encoded, 45u);
    EXPECT_GT(stats.bytes_sent, 0u);
    EXPECT_EQ(stats.fps, 30u);

    // A key-frame request gives an IDR, with its parameter sets, within the next frames.
    handle.request_key_frame();
    bool key = false;
    // Frames encoded before the request may already be queued, so the key frame may be a few
    // chunks away.
    for (int i = 0; i < 5 && !key; ++i) {
        auto chunk = rx.receive_for(2s);
        ASSERT_TRUE(chunk);
        if (chunk->key_frame) {
            key = true;
            // A decoder with no history shows that the key frame stands on its own, parameter sets
            // included.
            testing::H264Decoder fresh;
            EXPECT_EQ(fresh.decode(chunk->bytes()).size(), 1u);
            EXPECT_EQ(fresh.errors(), 0);
        }
    }
    EXPECT_TRUE(key);

    handle.stop();
    // Takes out what was queued before the stop, so that the next check sees the end of the stream
    // itself.
    while (rx.try_receive()) {
    }
    EXPECT_TRUE(rx.ended()) << "the job's end ends every stream";
    EXPECT_EQ(state.borrow().kind, source::CaptureState::Kind::Stopped);
    EXPECT_TRUE(handle.subscribe().ended()) << "a stopped job refuses subscribers";
    handle.stop();  // idempotent
}

TEST(TestPatternPipeline, EightSubscribersNinthRefusedStalledOneDoesNotStallOthers) {
    auto h = start_capture(pattern_config(160, 120), testing::pattern_platform());
    ASSERT_TRUE(h.has_value());
    auto& handle = **h;
    std::vector<source::ChunkReceiver> rx;
    for (int i = 0; i < 8; ++i) rx.push_back(handle.subscribe());
    source::ChunkReceiver ninth = handle.subscribe();
    // Refused either at once (eight pending) or by the loop (eight active): its stream ends.
    EXPECT_TRUE(testing::eventually([&] { return ninth.ended(); }));

    // Subscriber 0 never reads (stalled); the others read 20 chunks each.
    for (int n = 0; n < 20; ++n) {
        // Starts at 1 to leave subscriber 0 stalled. The two-second limit would expire if the loop
        // waited for its full queue.
        for (int i = 1; i < 8; ++i) {
            auto c = rx[i].receive_for(2s);
            ASSERT_TRUE(c) << "subscriber " << i << " chunk " << n;
        }
    }
    // The queue of a stalled subscriber stays at two chunks. Later ones are dropped for it and
    // counted, but its stream is not ended.
    EXPECT_EQ(rx[0].queued(), 2u);
    EXPECT_FALSE(rx[0].ended());
    EXPECT_GT(handle.stats().chunks_dropped, 0u);

    // Once eight are active the loop refuses a new one.
    source::ChunkReceiver late = handle.subscribe();
    EXPECT_TRUE(testing::eventually([&] { return late.ended(); }));

    // The stalled subscriber resumes at a key frame.
    rx[0].try_receive();
    // These two reads remove the old chunks from before the gap. What follows has to be a key
    // frame, because a dependent picture would refer to chunks this subscriber never got.
    rx[0].try_receive();
    auto first = rx[0].receive_for(2s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key_frame);

    // Dropping a receiver frees its place.
    rx.pop_back();
    source::ChunkReceiver again;
    // The loop notices the dropped receiver with some delay, so subscribing is tried repeatedly. A
    // refusal can also come late, so an attempt counts as accepted only if its stream is still
    // open after 200 ms.
    EXPECT_TRUE(testing::eventually([&] {
        again = handle.subscribe();
        return !testing::eventually([&] { return again.ended(); }, 200ms);
    }));
}

TEST(FakeMonitorPipeline, TargetBitrateChangesOutputRate) {
    // Random pixels: the encoder's output is bound by the bit rate, not by the content.
    auto backend = std::make_shared<ryn::testing::FakeBackend>();
    backend->noise = true;
    // 50 pictures a second, more than the 30 asked for, so the source does not hold the encoder
    // back.
    backend->frame_period = 20ms;
    CapturePlatform platform = testing::pattern_platform();
    platform.capture = backend;
    source::CaptureConfig cfg;
    cfg.source = source::MonitorSource{0};
    cfg.fps = 30;
    cfg.bitrate = 4000000;
    cfg.hardware_encoder = false;
    auto h = start_capture(cfg, platform);
    ASSERT_TRUE(h.has_value());
    auto& handle = **h;
    auto rx = handle.subscribe();
    // Skips what was queued, then counts two seconds of video by its frame count (30 fps).
    auto measure = [&](std::uint64_t& bits_per_second) {
        // A failed ASSERT leaves only this lambda, which must return void; the result therefore
        // goes out through the parameter, and stays 0 on failure.
        std::uint64_t bytes = 0;
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(rx.receive_for(2s));
        for (int i = 0; i < 60; ++i) {
            auto c = rx.receive_for(2s);
            ASSERT_TRUE(c);
            bytes += c->size();
        }
        // 60 frames at 30 per second are two seconds of video. Dividing by that and not by elapsed
        // time keeps a slow machine from changing the result.
        bits_per_second = bytes * 8 / 2;
    };
    std::uint64_t high = 0, low = 0;
    measure(high);
    handle.set_target_bitrate(500000);
    EXPECT_EQ(handle.target_bitrate(), 500000u);
    measure(low);
    // The configured rate is 4 Mbit/s and the later target 0.5 Mbit/s. The limits leave room on
    // both sides for the encoder's rate control.
    EXPECT_GT(high, 3000000u);
    EXPECT_LT(low, 900000u);
    EXPECT_LT(low * 3, high);

    handle.set_target_bitrate(100);
    // A target is held to the same lower limit as the configuration, 200,000. Without a target the
    // handle reports 0.
    EXPECT_EQ(handle.target_bitrate(), 200000u);
    handle.set_target_bitrate(std::nullopt);
    EXPECT_EQ(handle.target_bitrate(), 0u);
}

TEST(FakeMonitorPipeline, FrameRateAndBitRateChangeWhileCaptureRuns) {
    auto backend = std::make_shared<ryn::testing::FakeBackend>();
    backend->noise = true;
    backend->frame_period = 5ms;
    // Small noisy pictures: cheap enough that even a loaded machine encodes them near the asked
    // rate, hard enough to compress that the output is bound by the bit rate.
    backend->set_monitors({platform::capture::MonitorEntry{"FAKE-1", 0, 0, 160, 120, true}});
    CapturePlatform platform = testing::pattern_platform();
    platform.capture = backend;
    source::CaptureConfig cfg;
    cfg.source = source::MonitorSource{0};
    cfg.fps = 30;
    cfg.bitrate = 4000000;
    cfg.hardware_encoder = false;
    auto h = start_capture(cfg, platform);
    ASSERT_TRUE(h.has_value());
    auto& handle = **h;
    auto rx = handle.subscribe();
    // Frames per second and bits per second over `frames` frames, after skipping what was queued
    // (the channel holds two) and the key frame a rebuilt encoder starts with.
    struct Rate {
        double fps = 0;
        double bps = 0;
    };
    auto measure = [&](Rate& out, int frames) {
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(rx.receive_for(10s));
        // Measured in real time, unlike a count of frames, because here the frame rate itself is
        // under test.
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t bytes = 0;
        for (int i = 0; i < frames; ++i) {
            auto c = rx.receive_for(10s);
            ASSERT_TRUE(c);
            bytes += c->size();
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out = {frames / secs, bytes * 8 / secs};
    };
    // A loaded machine may still encode below the asked 30 pictures per second, so the new rates
    // sit far below anything it manages: 5 pictures per second and a tenth of the bits.
    Rate before, after;
    measure(before, 30);
    handle.set_configured_bitrate(400000);
    // Both settings change before the second measurement, so one run shows the two effects.
    // `stats` reports them at once, while the stream follows later.
    handle.set_frame_rate(5);
    EXPECT_EQ(handle.stats().fps, 5u);
    EXPECT_EQ(handle.stats().bitrate, 400000u);
    measure(after, 15);
    EXPECT_GT(before.fps, after.fps * 2) << before.fps << " -> " << after.fps;
    // 15 frames at 5 per second take about three seconds; the limit of 6 allows for some jitter.
    EXPECT_LT(after.fps, 6.0);
    // The configured rate falls tenfold, but only a threefold drop is asked for, in case the first
    // measurement was slowed by the machine.
    EXPECT_GT(before.bps, after.bps * 3) << before.bps << " -> " << after.bps;

    // Changes made while running are clamped like the starting configuration: 1000 frames per
    // second becomes 60 and 1 bit per second becomes 200,000.
    handle.set_frame_rate(1000);
    EXPECT_EQ(handle.stats().fps, 60u);
    handle.set_configured_bitrate(1);
    EXPECT_EQ(handle.stats().bitrate, 200000u);
}

TEST(TestPatternPipeline, SeparateCursorCountNeverNegative) {
    auto h = start_capture(pattern_config(64, 64), testing::pattern_platform());
    ASSERT_TRUE(h.has_value());
    (*h)->set_separate_cursor(false);
    (*h)->set_separate_cursor(false);
    // Two releases without a holder leave the count at 0. Had they been counted, the next `true`
    // would give -1 and not 1.
    EXPECT_EQ((*h)->separate_cursor_viewers(), 0);
    (*h)->set_separate_cursor(true);
    EXPECT_EQ((*h)->separate_cursor_viewers(), 1);
    EXPECT_FALSE((*h)->cursor_excluded());
}

TEST(TestPatternPipeline, IdleWithoutSubscribers) {
    auto h = start_capture(pattern_config(64, 64), testing::pattern_platform());
    ASSERT_TRUE(h.has_value());
    auto state = (*h)->subscribe_state();
    {
        // The receiver lives only in this block; its destruction is what sends the capture back to
        // idle.
        auto rx = (*h)->subscribe();
        ASSERT_TRUE(rx.receive_for(2s));
        // The exact count assumes that no capture of an earlier test still holds the timer.
        EXPECT_EQ(high_resolution_timer_holders(), 1u);
    }
    EXPECT_TRUE(testing::eventually([&] { return state.borrow().kind == source::CaptureState::Kind::Idle; }));
    EXPECT_TRUE(testing::eventually([&] { return high_resolution_timer_holders() == 0; }));
}

}  // namespace
}  // namespace ryn::media::pipeline

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;

TEST(TestPatternPipeline, PeriodicKeyFrames) {
    source::CaptureConfig c;
    c.source = source::TestPatternSource{64, 64};
    c.fps = 30;
    c.hardware_encoder = false;
    // 300 ms at 30 frames per second is 9 frames, so 45 frames hold about 5 key frames. The range
    // of 4 to 7 allows for intervals that do not fall exactly on a frame.
    c.key_frame_interval = 300ms;
    auto h = start_capture(c, testing::pattern_platform());
    ASSERT_TRUE(h.has_value());
    auto rx = (*h)->subscribe();
    int keys = 0;
    for (int i = 0; i < 45; ++i) {  // 1.5 s of video
        auto chunk = rx.receive_for(2s);
        ASSERT_TRUE(chunk);
        keys += chunk->key_frame;
    }
    EXPECT_GE(keys, 4);
    EXPECT_LE(keys, 7);
}

// An encoder library whose start-up takes longer than the starter waits.
class SlowLibrary final : public platform::encoder::Library {
public:
    platform::encoder::MfStatus startup() override {
        // Far longer than the 50 ms the test allows, so the starter gives up while the job is
        // still inside this call.
        std::this_thread::sleep_for(300ms);
        return {};
    }
    base::Result<std::unique_ptr<platform::encoder::Transform>, platform::encoder::MfStatus> create_software_h264() override {
        return (*platform::encoder::load_library())->create_software_h264();
    }
    base::Result<std::vector<std::unique_ptr<platform::encoder::Activate>>, platform::encoder::MfStatus> enumerate_hardware_h264() override {
        // An empty list is a success: the machine simply has no hardware encoder.
        return std::vector<std::unique_ptr<platform::encoder::Activate>>{};
    }
};

TEST(StartCapture, SetupThatNeverAnswersTimesOut) {
    CapturePlatform p;
    p.encoders = std::make_shared<SlowLibrary>();
    source::CaptureConfig c;
    c.source = source::TestPatternSource{64, 64};
    auto r = start_capture(c, p, 50ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (source::CaptureFailure{"yakalama kurulumu zaman aşımına uğradı", source::CaptureFailureKind::Internal}));
    // 400 ms outlasts the 300 ms start-up, so the job can finish before the test returns.
    std::this_thread::sleep_for(400ms);  // the job sees `stop` after its set-up and ends by itself
}

}  // namespace
}  // namespace ryn::media::pipeline
