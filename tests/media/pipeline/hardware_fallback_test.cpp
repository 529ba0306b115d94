// The hardware encoder path over the scripted transform and capture backends: every scripted
// failure leads back to the software encoder in the way the capture loop orders.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/host/h264_decoder.hpp"
#include "testing/host/pipeline_fixtures.hpp"

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;

// One capture with a scripted hardware encoder, "Sahte GPU", beside the real software one. The
// backend, log and card faults are shared with the running capture, so a test can break something
// midway and watch `encoder_info` and the log for the reaction. The rig subscribes at once because
// the loop encodes only for a subscriber.
struct Rig {
    std::shared_ptr<ryn::testing::FakeBackend> backend = std::make_shared<ryn::testing::FakeBackend>();
    std::shared_ptr<testing::FakeLog> log = std::make_shared<testing::FakeLog>();
    std::shared_ptr<testing::FakeLibrary> library;
    std::shared_ptr<platform::convert::GpuFaults> gpu = std::make_shared<platform::convert::GpuFaults>();
    testing::TestClock clock;
    std::shared_ptr<CaptureHandle> handle;
    source::ChunkReceiver rx;

    explicit Rig(testing::FakeScript script) {
        // The loaded library is passed along because the tests decode the software stream, which a
        // scripted encoder could not provide.
        library = std::make_shared<testing::FakeLibrary>(std::vector<testing::FakeLibrary::Candidate>{{"Sahte GPU", 7, std::nullopt, script}}, log,
                                                    *platform::encoder::load_library());
        CapturePlatform p;
        p.capture = backend;
        p.encoders = library;
        p.gpu_faults = gpu;
        p.now = clock.fn();
        source::CaptureConfig c;
        c.source = source::MonitorSource{0};
        c.fps = 30;
        c.bitrate = 2000000;
        c.hardware_encoder = true;
        auto h = start_capture(c, p);
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message);
        if (h) {
            handle = *h;
            rx = handle->subscribe();
        }
    }
    // Reads chunks (keeping the channel drained) until `pred` or the time limit.
    template <class P>
    bool pump_until(P pred, std::chrono::milliseconds limit = 8000ms) {
        // The limit runs on the real clock; the rig's own clock is moved by the tests to reach the
        // loop's long delays.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            // The chunk is thrown away. The short limit matters when an encoder has stopped
            // producing: `pred` is still looked at about every 20 ms.
            rx.receive_for(20ms);
        }
        // One last look, for a change that came during the final receive.
        return pred();
    }
    bool on_software() {
        return pump_until([&] { return handle->encoder_info() == source::EncoderInfo{"libx264", false}; });
    }
    bool on_hardware() {
        return pump_until([&] { return handle->encoder_info() == source::EncoderInfo{"Sahte GPU", true}; });
    }
    // After a fall-back the software chunks decode.
    void expect_decodable_software_video() {
        // The decoder below is new and has no reference pictures, so it can begin only at a key
        // frame; asking for one saves waiting for the next regular one.
        handle->request_key_frame();
        testing::H264Decoder decoder;
        int pictures = 0;
        bool started = false;
        for (int i = 0; i < 60 && pictures < 5; ++i) {
            auto c = rx.receive_for(500ms);
            if (!c) continue;
            // Chunks before the first key frame are skipped, as they would count as decoder
            // errors. Once started, no later chunk is left out, because the pictures build on one
            // another.
            started |= c->key_frame;
            if (started) pictures += static_cast<int>(decoder.decode(c->bytes()).size());
        }
        EXPECT_GE(pictures, 5);
        EXPECT_EQ(decoder.errors(), 0);
    }
};

TEST(HardwareFallback, EncoderThatCannotBeBuiltLeavesSoftware) {
    testing::LogCapture logs;
    testing::FakeScript s;
    s.activate_fails = true;
    Rig rig(s);
    ASSERT_TRUE(rig.handle);
    ASSERT_TRUE(rig.on_software());
    // Being on software alone would not show that hardware was tried; the log line does.
    EXPECT_EQ(logs.count("donanım kodlayıcı kurulamadı, yazılım kodlayıcı kullanılacak"), 1);
    rig.expect_decodable_software_video();
}

// Every connection builds the encoder again: on a machine without one the warning is written
// once a run and later attempts only at debug level.
TEST(HardwareFallback, EncoderThatCannotBeBuiltWarnsOnceARun) {
    testing::LogCapture logs;
    testing::FakeScript s;
    s.activate_fails = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Rig rig(s);
        ASSERT_TRUE(rig.handle);
        ASSERT_TRUE(rig.on_software());
    }
    constexpr std::string_view kText = "donanım kodlayıcı kurulamadı, yazılım kodlayıcı kullanılacak";
    EXPECT_EQ(logs.count(kText), 3);
    // An earlier test of this program may already have spent the run's warning.
    EXPECT_LE(logs.count(kText, base::LogLevel::warn), 1);
    // Three attempts write three lines and at most one is a warning, so at least 3 - 1 = 2 are at
    // debug level.
    EXPECT_GE(logs.count(kText, base::LogLevel::debug), 2);
}

TEST(HardwareFallback, RunningFailuresFallBackToSoftware) {
    // The scripts let the encoder work for a few frames before it fails, which leaves time to see
    // it in use. `reason` is the part of the log that tells the three failures apart.
    struct Case {
        const char* name;
        testing::FakeScript script;
        const char* reason;
    } cases[] = {
        {"error event", [] { testing::FakeScript s; s.error_after = 5; return s; }(), "kodlayıcı hata bildirdi"},
        {"no input request", [] { testing::FakeScript s; s.stop_input_after = 5; return s; }(), "yeni kare kabul etmiyor"},
        {"no output", [] { testing::FakeScript s; s.stop_output_after = 4; return s; }(), "çıktı üretmiyor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        Rig rig(c.script);
        ASSERT_TRUE(rig.handle);
        // Hardware has to be seen first; otherwise a capture that had never left software would
        // pass the next check.
        ASSERT_TRUE(rig.on_hardware());
        ASSERT_TRUE(rig.on_software());
        EXPECT_EQ(logs.count("donanım kodlayıcı bırakıldı (1/3), yazılım kodlayıcıya geçiliyor"), 1);
        EXPECT_EQ(logs.count(c.reason), 1);
        rig.expect_decodable_software_video();
    }
}

TEST(HardwareFallback, CardConversionFailureFallsBack) {
    testing::LogCapture logs;
    Rig rig(testing::FakeScript{});
    ASSERT_TRUE(rig.handle);
    ASSERT_TRUE(rig.on_hardware());
    // Set only after hardware is running, so that the failure hits a conversion in progress and
    // not the building of the encoder.
    rig.gpu->fail_blt = true;
    ASSERT_TRUE(rig.on_software());
    EXPECT_EQ(logs.count("yazılım kodlayıcıya geçiliyor: ekran kartı dönüşümü: ekran kartında dönüşüm"), 1);
}

TEST(HardwareFallback, RetriedAfterTwoMinutesAtMostTwice) {
    testing::LogCapture logs;
    testing::FakeScript s;
    s.error_after = 5;
    Rig rig(s);
    ASSERT_TRUE(rig.handle);
    // The error script applies to each new hardware encoder, so each retry fails as well. Drops 1
    // and 2 are followed by a retry and drop 3 is not, which gives three drops but two retry
    // lines.
    for (int drop = 1; drop <= 3; ++drop) {
        SCOPED_TRACE(drop);
        ASSERT_TRUE(rig.on_hardware());
        ASSERT_TRUE(rig.on_software());
        EXPECT_TRUE(rig.pump_until([&] { return logs.count(fmt::format("bırakıldı ({}/3)", drop)) == 1; }));
        // One second past the two minutes, moved only after this drop is in the log so that the
        // wait counts from it.
        rig.clock.advance(121s);
    }
    // After the third drop hardware is not tried again while the loop stays busy.
    rig.pump_until([] { return false; }, 500ms);
    EXPECT_EQ(logs.count("donanım kodlayıcı yeniden deneniyor"), 2);
    EXPECT_EQ(rig.handle->encoder_info().hardware, false);
}

TEST(HardwareFallback, RefusedKeyFrameRequestsEndInSoftware) {
    testing::LogCapture logs;
    testing::FakeScript s;
    s.refused_properties = {platform::encoder::CodecProperty::force_key_frame};
    Rig rig(s);
    ASSERT_TRUE(rig.handle);
    // A new encoder needs a key frame at once; the request is refused, the rebuilt hardware
    // encoder refuses again, and rather than rebuilding for ever the loop gives hardware up.
    EXPECT_TRUE(rig.on_software());
    EXPECT_EQ(logs.count("; kodlayıcı yenileniyor"), 2);
    // The renewals happen within one use of hardware and count as a single drop out of the three.
    EXPECT_EQ(logs.count("donanım kodlayıcı bırakıldı (1/3)"), 1);
    rig.expect_decodable_software_video();
}

TEST(HardwareFallback, LiveBitrateChangeSetsBufferSize) {
    Rig rig(testing::FakeScript{});
    ASSERT_TRUE(rig.handle);
    ASSERT_TRUE(rig.on_hardware());
    rig.handle->set_target_bitrate(1000000);
    EXPECT_TRUE(rig.pump_until([&] {
        // The capture writes this log while the test reads it, so the lists are looked at under
        // its mutex. The buffer follows the rate at a quarter of it: 1,000,000 / 4 = 250,000.
        std::lock_guard l(rig.log->mutex);
        return !rig.log->buffer_sizes.empty() && rig.log->buffer_sizes.back() == 250000u && rig.log->bitrates.back() == 1000000u;
    }));
    EXPECT_EQ(rig.handle->stats().bitrate, 2000000u) << "stats report the configured rate";
}

TEST(HardwareFallback, RemovedDeviceRestartsTheCapture) {
    testing::LogCapture logs;
    testing::FakeScript s;
    s.error_after = 8;
    Rig rig(s);
    ASSERT_TRUE(rig.handle);
    ASSERT_TRUE(rig.on_hardware());
    // The encoder's scripted error now meets a lost device. The loop must blame the device and
    // rebuild the capture, not count a hardware drop, which is why no "bırakıldı" line may appear.
    rig.backend->faults->removed = true;
    EXPECT_TRUE(rig.pump_until([&] { return logs.count("ekran yakalama yeniden kuruluyor (1/5): grafik aygıtı kayboldu"); }));
    EXPECT_EQ(logs.count("bırakıldı"), 0);
    rig.backend->faults->removed = false;
    // The first session counts too, so two means that the rebuild took place.
    EXPECT_TRUE(rig.pump_until([&] { return rig.backend->sessions_created.load() >= 2; }));
}

}  // namespace
}  // namespace ryn::media::pipeline

namespace ryn::media::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(ChunkSizeLimit, OversizeUnitDroppedForEverybodyAndKeyFrameForced) {
    testing::LogCapture logs;
    testing::FakeScript s;
    // The limit is 8 * 1024 * 1024 = 8388608 bytes. One output is exactly that size and the next
    // is one byte over, so both sides of the comparison are tried.
    s.output_sizes = {{6, 8388608}, {7, 8388609}};
    Rig rig(s);
    ASSERT_TRUE(rig.handle);
    bool got_limit = false, got_key_after_drop = false;
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end && !got_key_after_drop) {
        auto c = rig.rx.receive_for(100ms);
        if (!c) continue;
        got_limit |= c->size() == 8388608;
        // A key frame counts only after the drop is in the log, so the one that opens the stream
        // cannot satisfy the test. It is needed because later pictures may refer to the dropped
        // one.
        if (logs.count("çok büyük video çunku atlandı: 8388609 bayt") == 1 && c->key_frame) got_key_after_drop = true;
        EXPECT_LE(c->size(), 8388608u);
    }
    EXPECT_TRUE(got_limit) << "exactly 8 MiB is delivered";
    EXPECT_TRUE(got_key_after_drop);
}

}  // namespace
}  // namespace ryn::media::pipeline
