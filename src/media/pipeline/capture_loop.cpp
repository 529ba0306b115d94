/*
 * Runs the capture thread, which turns a screen or a test pattern into H.264 chunks for the
 * subscribers. run_capture_job checks the setup, reports it and enters capture_loop, which calls
 * pass() until stop is set. A pass does a limited piece of work: it idles, keeps a pipeline ready,
 * builds one, or grabs and encodes a frame. Its PassResult says whether to go on at once, wait or
 * record a failure. The Loop state belongs to this thread; others reach it through CaptureShared.
 * Recovery mostly means dropping the broken part so that a later pass rebuilds it.
 */
#include "media/pipeline/capture_loop.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <system_error>

#include "base/log.hpp"
#include "wire/video_record.hpp"

namespace ryn::media::pipeline {

namespace {

constexpr const char* kPipeline = "ryn_capture::pipeline";
using namespace std::chrono_literals;

// What capture_loop does after a pass: start the next one at once, sleep for delay unless woken,
// or hand failure to failed_pass. A failure does not end the thread.
struct PassResult {
    enum class Kind { now, delay, fail } kind = Kind::now;
    Duration delay{0};
    source::CaptureFailure failure;
    static PassResult go() { return {}; }
    static PassResult wait(Duration d) { return {Kind::delay, d, {}}; }
    static PassResult failed(source::CaptureFailure f) { return {Kind::fail, {}, std::move(f)}; }
};

enum class CaptureKind { none, pattern, screen };

// The working state of the capture thread. It needs no lock because no other thread touches it;
// the helper that opens an encoder ahead gets copies of what it needs.
struct Loop {
    std::shared_ptr<CaptureShared> shared;
    source::CaptureConfig config;
    CapturePlatform platform;

    std::unique_ptr<convert::FrameConverter> converter;
    CaptureKind capture = CaptureKind::none;
    test_pattern::TestPatternState pattern;
    std::unique_ptr<capture::CaptureSession> session;
    // The last picture in memory. The test pattern and the software path write to it, and it is
    // kept so that a still screen can be encoded again for a new subscriber.
    convert::Nv12Frame frame;
    SubscriberList subscribers;
    // Empty for the test pattern. Every later lookup of the monitor goes by this name, not by the
    // index it was chosen with.
    std::optional<std::string> monitor_name;
    std::unique_ptr<encode::SoftwareEncoder> software;
    std::unique_ptr<encode::HardwareEncoder> hardware;
    source::CaptureState last_state;
    // built_at starts the no-signal delay, checked_at paces the checks of a still screen,
    // geometry_checked_at those of an idle job, and next_frame_at is when the next grab is due.
    Instant built_at, checked_at, geometry_checked_at, next_frame_at;
    // An empty hardware_retry_at means that no new try of the hardware encoder is planned.
    // retry_at holds back rebuilding after a failure.
    std::optional<Instant> hardware_retry_at, last_key_frame_at, retry_at;
    std::uint32_t width = 0, height = 0;
    // The monitor's last known place, compared while idle to notice a change cheaply before its
    // size is probed.
    std::optional<platform::capture::Rect> monitor_rect;
    std::uint32_t bitrate = 0, fps = 0, hardware_drops = 0, software_failures = 0, forced_key_misses = 0;
    std::uint32_t restarts = 0, frame_failures = 0;
    // Refused key-frame requests since the last key frame. A hardware encoder has already taken
    // its warm-up picture when it is built, so one that refuses every request would otherwise be
    // rebuilt on every pass without a single picture coming out.
    std::uint32_t key_refusals = 0;
    // have_frame says that there is a picture worth encoding. key_needed is the loop's own demand
    // for a key frame and is served at once, while key_requested comes from outside and is rate
    // limited in frame_step.
    bool hardware_disabled = false, have_frame = false, timer_held = false, key_needed = true, key_requested = false;
    // The source is being read for subscribers; a pipeline made ready ahead of them is not.
    bool reading = false;
    bool encoder_warm = false;  // the software encoder in use has encoded a picture

    Instant now() const { return platform.now(); }
    platform::capture::Backend& backend() { return *platform.capture; }
    bool has_encoder() const { return software || hardware; }
    void drop_encoder() {
        software.reset();
        hardware.reset();
        encoder_warm = false;
    }
    // The session is closed before it is destroyed. Clearing reading makes start_reading run again
    // for the next capture, which restarts the clocks and asks for a key frame.
    void release_capture() {
        if (session) capture::close_capture_session(*session);
        session.reset();
        capture = CaptureKind::none;
        reading = false;
    }
    // Converter, encoder and capture, with the cursor flag reset.
    void teardown() {
        shared->cursor_excluded = false;
        converter.reset();
        drop_encoder();
        release_capture();
    }
    // timer_held pairs each begin with one end, so this may be called on any path, including when
    // the timer was not taken.
    void give_back_timer() {
        if (timer_held) end_high_resolution_timer();
        timer_held = false;
    }
    // Publishes only real changes, so passes that repeat a state do not wake its watchers again.
    void set_state(const source::CaptureState& s) {
        if (s == last_state) return;
        shared->state->set(s);
        last_state = s;
    }
    void publish_video_info() {
        shared->video_info->set(source::VideoInfo{width, height, static_cast<std::uint8_t>(std::min(config.fps, 255u))});
    }
    Duration frame_interval() const { return frame_interval_for(shared->fps.load(), hardware != nullptr); }
    void mark(std::atomic<std::int64_t>& at) {
        // At least 1 is stored, because 0 in these fields means that the instant has not been
        // reached.
        at.store(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count()));
    }
    void wait(Duration d) { shared->wake.wait(d); }
};

// Waits 300 ms longer each time: 300, 600, 900, 1200, then 1500 ms. The sixth call in a row fails
// the pipeline. A new frame sets the count back to 0, so only failures without a picture between
// them add up.
PassResult schedule_capture_retry(Loop& l, const source::CaptureError& reason) {
    l.restarts += 1;
    l.shared->restarts++;
    if (l.restarts <= 5) {
        base::log_event(base::LogLevel::warn, kPipeline,
                  fmt::format("ekran yakalama yeniden kuruluyor ({}/{}): {}", l.restarts, 5, source::describe_capture_error(reason)));
        return PassResult::wait(std::chrono::milliseconds(300) * l.restarts);
    }
    return PassResult::failed(source::capture_failure_from_capture_error(reason, source::CapturePhase::recovery_exhausted));
}

PassResult restart_capture(Loop& l, const source::CaptureError& reason) {
    l.shared->cursor_excluded = false;
    l.converter.reset();
    l.hardware.reset();  // a software encoder survives a capture restart
    l.release_capture();
    l.have_frame = false;
    l.frame_failures = 0;
    return schedule_capture_retry(l, reason);
}

// Nothing built for the old size can be reused, so the software encoder goes too, unlike in a
// capture restart. Subscribers are released after the new video information is out.
void handle_size_change(Loop& l, std::uint32_t w, std::uint32_t h) {
    base::log_event(base::LogLevel::info, kPipeline, fmt::format("ekran boyutu değişti: {}×{} → {}×{}", l.width, l.height, w, h));
    l.teardown();
    l.width = w;
    l.height = h;
    l.frame = convert::Nv12Frame::black(w, h);
    l.have_frame = false;
    l.publish_video_info();
    l.subscribers.release();
}

// Called when a frame's size no longer fits the session. The capture is closed first, then the
// monitor is probed until its size holds still. A new size rebuilds everything; an unchanged one
// counts as a failed capture, so a lasting mismatch runs into the retry limit.
PassResult recheck_capture_size(Loop& l) {
    l.shared->cursor_excluded = false;
    l.converter.reset();
    l.hardware.reset();
    l.release_capture();
    l.have_frame = false;
    auto size = capture::probe_monitor_size(l.backend(), *l.monitor_name);
    // A mode change can pass through several sizes, so two equal probes in a row are wanted. Ten
    // waits of 150 ms bound this to about 1.5 s; after that the last size is taken as it is.
    for (int i = 0; size && i < 10 && !l.shared->stop; ++i) {
        l.wait(150ms);
        auto again = capture::probe_monitor_size(l.backend(), *l.monitor_name);
        if (!again) {
            size = std::move(again);
            break;
        }
        const bool settled = *again == *size;
        size = std::move(again);
        if (settled) break;
    }
    if (!size) return schedule_capture_retry(l, size.error());
    if (size->first != l.width || size->second != l.height) {
        handle_size_change(l, size->first, size->second);
        return PassResult::go();
    }
    return schedule_capture_retry(l, source::CaptureError::session("kare boyutu oturumla uyuşmuyor"));
}

// What an encoder is opened with, read from the loop on its own thread so that the opening itself
// can run on another.
struct EncoderRequest {
    bool try_hardware = false;
    std::optional<encode::AdapterId> adapter;
    std::uint32_t width = 0, height = 0, fps = 1, rate = 0;

    // try_hardware and adapter are left out on purpose. A request made ahead is read before there
    // is a capture, when both are still unset, and neither matters to a software encoder.
    bool same_picture(const EncoderRequest& o) const {
        return width == o.width && height == o.height && fps == o.fps && rate == o.rate;
    }
};

struct OpenedEncoder {
    std::unique_ptr<encode::HardwareEncoder> hardware;
    std::unique_ptr<encode::SoftwareEncoder> software;
    bool warm = false;
    std::optional<source::CaptureFailure> failure;
};

// A software encoder opened ahead, with the request it was opened for.
struct SoftwareAhead {
    EncoderRequest request;
    OpenedEncoder opened;
};

// Hardware is tried only for a screen capture, so the test pattern is encoded in software. The
// adapter comes from the session, which is why the request is read again once the capture exists.
EncoderRequest encoder_request(const Loop& l) {
    std::optional<encode::AdapterId> adapter;
    if (l.session) {
        if (auto a = l.session->device->adapter()) adapter = encode::AdapterId{a->vendor_id, a->luid};
    }
    return {!l.hardware_disabled && l.capture == CaptureKind::screen, adapter, l.width, l.height,
            std::max(l.shared->fps.load(), 1u), effective_bitrate(*l.shared)};
}

// Touches nothing of the loop: it may run on a helper thread while the loop builds the capture.
// `warm_up`: the first picture's work (buffers, threads) is done on a black picture, whose output
// is dropped; a failure there shows again on the first real picture, where the loop handles it.
OpenedEncoder open_software(const EncoderRequest& r, platform::encoder::Library* library, bool warm_up) {
    OpenedEncoder out;
    // Software encoding is held to 30 frames a second, the same cap as in frame_interval_for. A
    // request for 60 opens the encoder at 30 with a key-frame distance of 1800 pictures, which is
    // one minute.
    const std::uint32_t capped = std::min(r.fps, 30u);
    auto sw = encode::SoftwareEncoder::create({r.width, r.height, capped, r.rate, capped * 60 == 0 ? 1 : capped * 60}, library);
    if (!sw) {
        out.failure = source::encoder_failure(sw.error(), r.width, r.height);
        return out;
    }
    out.software = std::move(*sw);
    if (warm_up) {
        (void)out.software->encode(convert::Nv12Frame::black(r.width, r.height));
        out.warm = true;
    }
    return out;
}

// Nothing when the hardware encoder could not be built (logged).
std::unique_ptr<encode::HardwareEncoder> open_hardware(const EncoderRequest& r, platform::encoder::Library* library) {
    // One minute of pictures, 3600 at 60 frames a second. The product is formed in 64 bits so that
    // a large rate is capped and does not wrap around.
    const std::uint64_t gop = std::min<std::uint64_t>(std::uint64_t{r.fps} * 60, UINT32_MAX);
    auto hw = encode::HardwareEncoder::create(r.adapter, {r.width, r.height, r.fps, r.rate, static_cast<std::uint32_t>(std::max<std::uint64_t>(gop, 1))},
                                      library);
    if (!hw) {
        // A machine without a hardware encoder meets this on every connection: the warning is
        // written once a run, later ones at debug level.
        static std::atomic_flag warned;
        const auto level = warned.test_and_set() ? base::LogLevel::debug : base::LogLevel::warn;
        base::log_event(level, kPipeline,
                  fmt::format("donanım kodlayıcı kurulamadı, yazılım kodlayıcı kullanılacak: {}", source::describe_encoder_error(hw.error())));
        return nullptr;
    }
    base::log_event(base::LogLevel::info, "ryn_telemetry",
              fmt::format("donanım kodlayıcı: {} ({}×{}, {} kare/sn, {} kbit/sn, düşük gecikme={})", (*hw)->name(), r.width, r.height,
                          r.fps, r.rate / 1000, (*hw)->low_latency() ? "true" : "false"));
    return std::move(*hw);
}

// The hardware encoder when it may be tried and builds (on the capture's adapter), else the
// software one: the one opened `ahead` while the capture was built when it was opened for the
// same picture, or a new one.
std::optional<source::CaptureFailure> create_encoder(Loop& l, std::optional<SoftwareAhead> ahead = std::nullopt) {
    if (l.has_encoder()) return std::nullopt;
    const EncoderRequest r = encoder_request(l);
    OpenedEncoder opened;
    if (r.try_hardware) {
        opened.hardware = open_hardware(r, l.platform.encoders.get());
        // Without a retry time the hardware encoder stays off after a failed build, until
        // idle_pass restores the configured choice.
        if (!opened.hardware) l.hardware_disabled = true;
    }
    if (!opened.hardware) {
        // The encoder opened ahead is used only if size, frame rate and bit rate are still the
        // same, since the rates can be changed from other threads while the capture is being
        // built.
        opened = ahead && ahead->request.same_picture(r) ? std::move(ahead->opened) : open_software(r, l.platform.encoders.get(), false);
    }
    ahead.reset();  // an unused encoder opened ahead goes now, not with the loop's next pass
    if (opened.failure) return opened.failure;
    l.hardware = std::move(opened.hardware);
    l.software = std::move(opened.software);
    l.mark(l.shared->startup.encoder_open);
    {
        std::lock_guard lock(l.shared->encoder_mutex);
        l.shared->encoder = l.hardware ? source::EncoderInfo{l.hardware->name(), true} : source::EncoderInfo{encode::kSoftwareEncoderName, false};
    }
    // The values the encoder was asked for, not the capped ones. Storing 30 for a request of 60
    // would make apply_frame_rate_change rebuild a software encoder on every pass.
    l.bitrate = r.rate;
    l.fps = r.fps;
    l.encoder_warm = opened.warm;
    // A new encoder starts a new stream that nobody can decode from the middle, so all subscribers
    // count as unsynced and a key frame is due.
    l.key_needed = true;
    l.last_key_frame_at.reset();
    l.forced_key_misses = 0;
    l.subscribers.mark_all_unsynced();
    return std::nullopt;
}

// The caller must handle null, which can mean that there is no encoder or that the encoder offers
// no such interface.
platform::encoder::CodecApi* codec_api(Loop& l) {
    if (l.software) return l.software->codec_api();
    if (l.hardware) return l.hardware->codec_api();
    return nullptr;
}

// A new frame rate changes the pacing at once; the encoder is rebuilt for it, since its rate
// control budgets bits per frame.
void apply_frame_rate_change(Loop& l) {
    const std::uint32_t fps = std::max(l.shared->fps.load(), 1u);
    if (!l.has_encoder() || fps == l.fps) return;
    base::log_event(base::LogLevel::info, kPipeline, fmt::format("kare hızı değişti ({} -> {}), kodlayıcı yenileniyor", l.fps, fps));
    l.drop_encoder();
}

void apply_bitrate_change(Loop& l) {
    const std::uint32_t rate = effective_bitrate(*l.shared);
    if (rate == l.bitrate) return;
    // Stored before the encoder is looked at. If the change is refused, the encoder is dropped and
    // its successor is opened with the current rate anyway.
    l.bitrate = rate;
    if (!l.has_encoder()) return;
    std::optional<source::EncoderError> error;
    if (auto* api = codec_api(l); !api) {
        error = source::EncoderError{source::EncoderError::Kind::Encode, "ICodecAPI yok"};
    } else if (auto s = api->set_value(platform::encoder::CodecProperty::mean_bit_rate, rate); !s.ok()) {
        error = source::EncoderError{source::EncoderError::Kind::Encode, fmt::format("bit hızı değiştirilemedi: {}", encode::mf_text(s))};
    } else if (l.hardware) {
        (void)api->set_value(platform::encoder::CodecProperty::buffer_size, encode::hardware_buffer_size(rate));
    }
    if (error) {
        base::log_event(base::LogLevel::warn, kPipeline,
                  fmt::format("bit hızı çalışırken değiştirilemedi, kodlayıcı yenileniyor: {}", source::describe_encoder_error(*error)));
        l.drop_encoder();
    }
}

// The first two drops plan another try after 120 s and the third plans none, so a hardware encoder
// that keeps failing stops interrupting the picture. idle_pass sets the count back once nobody
// watches.
void fall_back_to_software(Loop& l, std::string_view reason) {
    l.hardware_drops += 1;
    if (l.hardware_drops <= 2) {
        l.hardware_retry_at = l.now() + 120s;
    } else {
        l.hardware_retry_at.reset();
    }
    base::log_event(base::LogLevel::warn, kPipeline,
              fmt::format("donanım kodlayıcı bırakıldı ({}/{}), yazılım kodlayıcıya geçiliyor: {}", l.hardware_drops, 3, reason));
    l.hardware_disabled = true;
    // The capture goes as well, because the two encoders are fed differently: hardware from a
    // converted texture, software from a picture in memory.
    l.teardown();
    l.have_frame = false;
    l.key_needed = true;
}

bool retry_hardware(Loop& l) {
    // All four conditions must hold. The retry time is cleared below, so a try whose encoder
    // cannot be built is not repeated by itself.
    if (!(l.hardware_disabled && l.config.hardware_encoder && l.hardware_retry_at && l.now() >= *l.hardware_retry_at)) return false;
    base::log_event(base::LogLevel::info, kPipeline, "donanım kodlayıcı yeniden deneniyor");
    l.hardware_retry_at.reset();
    l.hardware_disabled = false;
    l.teardown();
    l.have_frame = false;
    l.key_needed = true;
    return true;
}

// Returns a pass result when the pass ends here (no encode).
std::optional<PassResult> force_key_frame(Loop& l) {
    // The caller has checked that there is an encoder, so without a software one the hardware
    // pointer is set.
    const std::uint64_t accepted = l.software ? l.software->frame_index() : l.hardware->frames_submitted();
    // An encoder that has taken no picture starts its stream with a key frame anyway, so there is
    // nothing to ask for.
    if (accepted == 0) return std::nullopt;
    auto* api = codec_api(l);
    std::optional<source::EncoderError> error;
    if (!api) {
        error = source::EncoderError{source::EncoderError::Kind::Encode, "ICodecAPI yok"};
    } else if (auto s = api->set_value(platform::encoder::CodecProperty::force_key_frame, 1); !s.ok()) {
        error = source::EncoderError{source::EncoderError::Kind::Encode, fmt::format("anahtar kare istenemedi: {}", encode::mf_text(s))};
    }
    if (!error) return std::nullopt;
    base::log_event(base::LogLevel::warn, kPipeline, fmt::format("{}; kodlayıcı yenileniyor", source::describe_encoder_error(*error)));
    l.key_refusals += 1;
    // The first refusal only rebuilds the hardware encoder. A second one without a key frame in
    // between moves to software, which ends a possible endless rebuild.
    if (l.hardware && l.key_refusals >= 2) {
        fall_back_to_software(l, source::describe_encoder_error(*error));
        return PassResult::go();
    }
    l.drop_encoder();
    l.key_needed = true;
    return PassResult::go();
}

// Encodes the current picture, hands the output to the subscribers and keeps the key-frame
// records. pass_at is the time the frame step began, and pacing is counted from it; work_start
// comes before the grab, so the measured time covers grabbing and converting too.
PassResult encode_and_deliver(Loop& l, Instant pass_at, Instant work_start, bool force) {
    base::Result<std::vector<encode::AccessUnit>, source::EncoderError> units = std::vector<encode::AccessUnit>{};
    if (l.software) {
        units = l.software->encode(l.frame);
    } else if (l.hardware) {
        if (auto tex = l.converter ? l.converter->current() : nullptr) units = l.hardware->encode(tex->data);
    }
    if (!units) {
        if (l.software) {
            // The encoder is replaced after each failure. Two failures in a row cost one frame
            // interval each and the third fails the pipeline; a successful encode sets the count
            // back.
            l.software_failures += 1;
            l.drop_encoder();
            l.key_needed = true;
            if (l.software_failures < 3) {
                base::log_event(base::LogLevel::warn, kPipeline, fmt::format("kodlama hatası ({}/{}): {}", l.software_failures, 3,
                                                                  source::describe_encoder_error(units.error())));
                return PassResult::wait(l.frame_interval());
            }
            return PassResult::failed(source::encoder_failure(units.error(), l.width, l.height));
        }
        if (l.capture == CaptureKind::screen) {
            // A lost graphics device also makes the encoder fail. It is checked first, so that it
            // leads to a capture restart and does not count against the hardware encoder.
            if (auto r = capture::check_device_removed(*l.session->device); !r) return restart_capture(l, r.error());
        }
        fall_back_to_software(l, source::describe_encoder_error(units.error()));
        return PassResult::go();
    }
    l.software_failures = 0;
    l.encoder_warm = true;
    l.next_frame_at = next_frame_deadline(l.next_frame_at, pass_at, l.frame_interval());
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(l.now() - work_start).count();
    l.shared->encode_time_us += static_cast<std::uint64_t>(std::max<std::int64_t>(took, 0));
    l.shared->frames_encoded++;
    bool any_key = false;
    // Only output with a key frame counts as the first encode, since a viewer can show nothing
    // before one.
    if (l.shared->startup.first_encode.load() == 0 &&
        std::any_of(units->begin(), units->end(), [](const encode::AccessUnit& u) { return u.key_frame; }))
        l.mark(l.shared->startup.first_encode);
    for (auto& unit : *units) {
        if (unit.data.size() > wire::kVideoMaxPayload) {
            base::log_event(base::LogLevel::warn, kPipeline, fmt::format("çok büyük video çunku atlandı: {} bayt", unit.data.size()));
            // Later pictures may refer to the one left out, so the subscribers have to start again
            // from a key frame.
            l.subscribers.mark_all_unsynced();
            l.key_needed = true;
            continue;
        }
        any_key |= unit.key_frame;
        l.subscribers.fan_out(*l.shared, source::make_encoded_chunk(std::move(unit.data), unit.key_frame));
    }
    if (any_key) {
        // Both demands are met by one key frame, whichever of them caused it. The time stored here
        // also starts the 250 ms limit and the periodic interval.
        l.last_key_frame_at = pass_at;
        l.key_needed = l.key_requested = false;
        l.forced_key_misses = 0;
        l.key_refusals = 0;
        l.shared->key_frames++;
    } else if (force) {
        // An encoder may accept the request and still give no key frame. After three such pictures
        // in a row it is dropped, and the next pass opens another.
        if (++l.forced_key_misses >= 3) {
            base::log_event(base::LogLevel::warn, kPipeline, "kodlayıcı anahtar kare üretmiyor; yenileniyor");
            l.drop_encoder();
            l.forced_key_misses = 0;
        }
    }
    // The old failure is cleared before the state changes, so whoever reacts to Capturing does not
    // read a stale one.
    if (l.last_state.kind != source::CaptureState::Kind::Capturing) {
        l.shared->set_last_failure(std::nullopt);
        l.set_state(source::CaptureState::of(source::CaptureState::Kind::Capturing));
    }
    return PassResult::go();
}

// Nobody watches and nobody asks for readiness, so capture, encoder and timer are all given up.
// The retry counters start afresh and the hardware encoder gets its configured chance again.
// retry_at is kept, so leaving and coming back does not shorten the pause after a failure.
PassResult idle_pass(Loop& l) {
    l.teardown();
    l.give_back_timer();
    l.have_frame = false;
    l.hardware_disabled = !l.config.hardware_encoder;
    l.hardware_drops = 0;
    l.hardware_retry_at.reset();
    l.restarts = l.frame_failures = 0;
    // A failure stays visible while idle; it is replaced once a picture has been encoded.
    if (l.last_state.kind != source::CaptureState::Kind::Failed) l.set_state(source::CaptureState::idle());
    const Instant now = l.now();
    // Every two seconds the monitor's place is compared, and its size is probed only when that
    // changed. The published size thus follows the screen while nothing is captured.
    if (l.monitor_name && now - l.geometry_checked_at >= 2s) {
        l.geometry_checked_at = now;
        auto rect = capture::find_monitor_rect(l.backend(), *l.monitor_name);
        if (rect != l.monitor_rect) {
            l.monitor_rect = rect;
            if (auto size = capture::probe_monitor_size(l.backend(), *l.monitor_name)) {
                if (size->first != l.width || size->second != l.height) handle_size_change(l, size->first, size->second);
            }
        }
    }
    return PassResult::wait(500ms);
}

// Builds the capture (without reading the screen yet) and the encoder. `for_watchers`: somebody
// subscribes, so the state says the capture is starting; otherwise the pipeline is only made ready.
PassResult build_pipeline(Loop& l, bool for_watchers) {
    // Declared first: whatever way this returns, the helper thread has ended before it does.
    std::future<SoftwareAhead> early;
    if (for_watchers && l.last_state.kind != source::CaptureState::Kind::Failed) l.set_state(source::CaptureState::of(source::CaptureState::Kind::Starting));
    if (!l.monitor_name) {
        l.capture = CaptureKind::pattern;
        l.pattern = test_pattern::TestPatternState{0, l.width, l.height};
    } else {
        // The size is probed before anything is built. If it differs from the known one, the
        // change is applied first and the next pass builds for the new size.
        auto size = capture::probe_monitor_size(l.backend(), *l.monitor_name);
        std::optional<source::CaptureError> error;
        if (size && (size->first != l.width || size->second != l.height)) {
            handle_size_change(l, size->first, size->second);
            return PassResult::go();
        }
        if (!size) error = size.error();
        if (!error && !l.has_encoder() && l.restarts == 0) {
            // Opening the software encoder and encoding its first, black picture take about as
            // long as building the capture, and neither needs the other: it is done on a helper
            // thread meanwhile. A hardware encoder needs the capture's adapter, so it is still
            // tried after the capture, and wins over this one when it builds. While the capture
            // keeps failing to build, no encoder is opened for it ahead.
            try {
                // The capture list is evaluated on this thread before the helper starts, so the
                // helper never reads the loop. It also holds its own reference to the encoder
                // library.
                early = std::async(std::launch::async, [r = encoder_request(l), library = l.platform.encoders] {
                    return SoftwareAhead{r, open_software(r, library.get(), true)};
                });
            } catch (const std::system_error&) {
                // No thread to spare: the encoder is opened after the capture.
            }
        }
        if (!error) {
            // The session keeps this callback, so a weak reference is used: it does not keep
            // CaptureShared alive and does nothing once that is gone.
            std::weak_ptr<CaptureShared> weak = l.shared;
            auto built = capture::build_capture_session(
                l.backend(), *l.monitor_name,
                [weak] {
                    if (auto s = weak.lock()) s->wake.signal();
                },
                l.shared->separate_cursor_viewers.load() >= 1);
            if (!built) {
                error = built.error();
            } else if ((*built)->frame_width != l.width || (*built)->frame_height != l.height) {
                // This session was never stored in the loop, so release_capture would not find it
                // and it has to be closed here.
                capture::close_capture_session(**built);
                error = source::CaptureError::session("boyut kurulum sırasında değişti");
            } else {
                l.session = std::move(*built);
                l.capture = CaptureKind::screen;
                l.mark(l.shared->startup.capture_ready);
            }
        }
        if (error) {
            // Trying again cannot help where capture is not supported, so this fails at once
            // without using up the retries.
            if (error->kind == source::CaptureError::Kind::Unsupported) {
                return PassResult::failed(source::capture_failure_from_capture_error(*error, source::CapturePhase::setup));
            }
            return schedule_capture_retry(l, *error);
        }
    }
    std::optional<SoftwareAhead> ahead;
    // Waits for the helper to finish. Without a helper ahead stays empty, and create_encoder opens
    // what it needs itself.
    if (early.valid()) ahead = early.get();
    if (auto f = create_encoder(l, std::move(ahead))) {
        l.shared->cursor_excluded = false;
        l.converter.reset();
        l.release_capture();
        l.drop_encoder();
        return PassResult::failed(*f);
    }
    l.have_frame = false;
    l.key_needed = true;
    l.subscribers.mark_all_unsynced();
    return PassResult::go();
}

// Somebody subscribes to a built pipeline that does not read yet: the screen is read from now on.
std::optional<PassResult> start_reading(Loop& l) {
    if (l.reading) return std::nullopt;
    if (l.last_state.kind != source::CaptureState::Kind::Failed) l.set_state(source::CaptureState::of(source::CaptureState::Kind::Starting));
    if (l.capture == CaptureKind::screen) {
        // A failed start goes through the same limited restart as a capture lost later, with the
        // session closed and built again.
        if (auto started = capture::start_capture_session(*l.session); !started) return restart_capture(l, started.error());
    }
    l.reading = true;
    if (!l.timer_held) begin_high_resolution_timer();
    l.timer_held = true;
    // These two instants describe the latest start, so the old ones are cleared before
    // reading_started is set.
    l.shared->startup.first_grab = 0;
    l.shared->startup.first_encode = 0;
    l.mark(l.shared->startup.reading_started);
    // next_frame_at is now, so the first grab happens in this same pass. The 3 s until the
    // no-signal state count from here and not from when the pipeline was made ready.
    l.built_at = l.checked_at = l.next_frame_at = l.now();
    l.have_frame = false;
    l.key_needed = true;
    l.subscribers.mark_all_unsynced();
    return std::nullopt;
}

// A new software encoder does its first-picture work (buffers, threads) on a black picture, whose
// output is dropped; the next picture is forced to a key frame, as for every new encoder.
void warm_up_software_encoder(Loop& l) {
    // A failure here shows again on the first real picture, where the loop handles it.
    (void)l.software->encode(convert::Nv12Frame::black(l.width, l.height));
    l.encoder_warm = true;
    l.key_needed = true;
}

// Nobody watches, but a viewer is being admitted: the capture and the encoder are built and kept
// without reading the screen, so its first picture needs only a grab and an encode. A capture
// that was read for watchers who have left is closed: the screen is read only for subscribers.
PassResult ready_pass(Loop& l) {
    if (l.reading) {
        l.shared->cursor_excluded = false;
        // The encoder is kept while the capture is closed, so the next viewer does not have to
        // wait for a new one.
        l.converter.reset();
        l.release_capture();
        l.give_back_timer();
        l.have_frame = false;
        if (l.last_state.kind != source::CaptureState::Kind::Failed) l.set_state(source::CaptureState::idle());
    }
    if (l.retry_at) {
        const Instant now = l.now();
        if (now < *l.retry_at) return PassResult::wait(std::min<Duration>(*l.retry_at - now, 500ms));
        l.retry_at.reset();
    }
    // One part per pass, so a viewer admitted meanwhile is served from the next pass on.
    if (l.capture == CaptureKind::none) return build_pipeline(l, false);
    // Rates are applied while waiting too. A change that costs the encoder is made good just
    // below, before a viewer arrives.
    apply_frame_rate_change(l);
    apply_bitrate_change(l);
    if (!l.has_encoder()) {
        if (auto f = create_encoder(l)) return PassResult::failed(*f);
        return PassResult::go();
    }
    if (l.software && !l.encoder_warm) {
        warm_up_software_encoder(l);
        return PassResult::go();
    }
    return PassResult::wait(500ms);
}

PassResult frame_step(Loop& l) {
    const Instant now = l.now();
    if (now < l.next_frame_at) return PassResult::wait(l.next_frame_at - now);
    // With no room in any queue a picture would be encoded for nothing, so the grab is skipped and
    // tried again 2 ms later. next_frame_at stays where it is, so the frame is taken as soon as
    // there is room.
    if (!l.subscribers.any_has_room()) {
        l.shared->frames_skipped++;
        return PassResult::wait(2ms);
    }
    const Instant work_start = l.now();
    bool new_frame = false;
    std::optional<source::CaptureError> error;
    bool size_change = false;
    if (l.capture == CaptureKind::pattern) {
        test_pattern::render_test_pattern(l.pattern, l.frame);
        new_frame = true;
    } else if (l.hardware) {
        // Hardware path: the frame stays on the graphics card and is converted into a texture that
        // encode_and_deliver fetches from the converter. A result that is neither a frame nor a
        // size change means there is nothing new.
        auto taken = convert::take_frame(*l.session);
        if (!taken) {
            error = taken.error();
        } else if (auto* f = std::get_if<platform::capture::Frame>(&*taken)) {
            auto out = convert::convert_gpu(l.converter, *f->texture, l.width, l.height, l.platform.gpu_faults);
            if (!out) error = out.error();
            else new_frame = true;
        } else {
            size_change = std::holds_alternative<convert::SizeChange>(*taken);
        }
    } else {
        auto r = convert::convert_memory(*l.session, l.frame);
        if (!r) error = r.error();
        else if (std::holds_alternative<convert::Converted>(*r)) new_frame = true;
        else size_change = std::holds_alternative<convert::SizeChange>(*r);
    }

    if (new_frame) {
        if (l.shared->startup.first_grab.load() == 0) l.mark(l.shared->startup.first_grab);
        l.have_frame = true;
        // A picture came through, so earlier trouble is over and both failure counts start again.
        l.restarts = l.frame_failures = 0;
        l.shared->frames_captured++;
    } else if (size_change) {
        return recheck_capture_size(l);
    } else if (error) {
        if (error->kind == source::CaptureError::Kind::DeviceLost || error->kind == source::CaptureError::Kind::Closed) {
            return restart_capture(l, *error);
        }
        // A failed conversion on the graphics card is recognised only by the start of its text, so
        // this prefix must match the one the converter writes.
        if (error->kind == source::CaptureError::Kind::Frame && error->text.starts_with("ekran kartı dönüşümü: ")) {
            if (auto r = capture::check_device_removed(*l.session->device); !r) return restart_capture(l, r.error());
            fall_back_to_software(l, error->text);
            return PassResult::go();
        }
        // A single bad frame is tolerated: the first two in a row wait one frame interval, the
        // third restarts the capture.
        l.frame_failures += 1;
        if (l.frame_failures < 3) {
            base::log_event(base::LogLevel::warn, kPipeline,
                      fmt::format("kare alınamadı ({}/{}): {}", l.frame_failures, 3, source::describe_capture_error(*error)));
            return PassResult::wait(l.frame_interval());
        }
        return restart_capture(l, *error);
    } else if (now - l.checked_at >= 1s && l.capture == CaptureKind::screen) {
        l.checked_at = now;
        if (auto r = capture::check_device_removed(*l.session->device); !r) return restart_capture(l, r.error());
        if (!capture::find_monitor_rect(l.backend(), *l.monitor_name)) return restart_capture(l, source::CaptureError::closed());
    }

    // The shared flag is taken once and kept in the loop, so a request survives the passes until a
    // key frame has really gone out.
    if (l.shared->key_frame_requested.exchange(false)) l.key_requested = true;
    if (!l.have_frame) {
        if (now - l.built_at >= 3s) l.set_state(source::CaptureState::of(source::CaptureState::Kind::NoSignal));
        return PassResult::wait(100ms);
    }

    // Key-frame decision.
    const bool periodic = l.config.key_frame_interval > Duration::zero() &&
                          (!l.last_key_frame_at || now - *l.last_key_frame_at >= l.config.key_frame_interval);
    const bool wanted = l.key_requested || l.subscribers.unsynced_has_room();
    // Requests from outside get at most one key frame in 250 ms. If the last was at 0 ms and a
    // request comes at 100 ms, it stays pending and is served by the first frame step from 250 ms
    // on. The loop's own need and the periodic interval do not wait for this.
    const bool force = periodic || l.key_needed || (wanted && (!l.last_key_frame_at || now - *l.last_key_frame_at >= 250ms));
    // Without a new picture there is normally nothing to send. When a key frame is due the last
    // picture is encoded again, which is how a viewer who joins on a still screen gets an image.
    if (!new_frame && !force) return PassResult::wait(100ms);
    if (!l.has_encoder()) return PassResult::go();
    if (force) {
        if (auto r = force_key_frame(l)) return *r;
    }
    return encode_and_deliver(l, now, work_start, force);
}

PassResult pass(Loop& l) {
    // New subscribers are adopted before anything is decided, so one who has just arrived already
    // counts in the check for an empty list. They can start only at a key frame.
    if (l.subscribers.adopt(*l.shared)) l.key_needed = true;
    l.subscribers.drop_closed();
    if (l.subscribers.empty()) return l.shared->ready_holders.load() > 0 ? ready_pass(l) : idle_pass(l);
    if (l.retry_at) {
        const Instant now = l.now();
        // The rest of the pause is slept in pieces of at most 500 ms, and subscribers are adopted
        // and dropped between them.
        if (now < *l.retry_at) return PassResult::wait(std::min<Duration>(*l.retry_at - now, 500ms));
        l.retry_at.reset();
    }
    if (l.capture == CaptureKind::none) return build_pipeline(l, true);
    if (auto r = start_reading(l)) return *r;

    PassResult result;
    if (l.capture == CaptureKind::screen && l.session->slot->closed) {
        result = restart_capture(l, source::CaptureError::closed());
    } else if (retry_hardware(l)) {
        return PassResult::go();
    } else {
        apply_frame_rate_change(l);
        apply_bitrate_change(l);
        // Does nothing while there is an encoder. After a rate change that dropped it, the new one
        // is opened here in the same pass.
        if (auto f = create_encoder(l)) return PassResult::failed(*f);
        result = frame_step(l);
    }
    // Cursor setting, every pass that gets here.
    if (l.capture == CaptureKind::screen && l.session) {
        // The cursor is drawn into the picture unless some viewer draws it separately. After a
        // switch a key frame is requested, and the published flag follows what the session really
        // does.
        const bool wanted = l.shared->separate_cursor_viewers.load() <= 0;
        if (l.session->cursor_capture != wanted && capture::set_cursor_capture(*l.session, wanted)) l.key_requested = true;
        l.shared->cursor_excluded = !l.session->cursor_capture;
    } else {
        l.shared->cursor_excluded = false;
    }
    return result;
}

void failed_pass(Loop& l, const source::CaptureFailure& f) {
    const source::CaptureState failed = source::CaptureState::failed(f);
    // The same failure can come back with every retry, so it is logged only when it differs from
    // the state already shown.
    if (!(l.last_state == failed)) {
        base::log_event(base::LogLevel::error, kPipeline,
                  fmt::format("yakalama oturumu durdu: {}: {}", source::failure_kind_name(f.kind), f.message));
    }
    l.teardown();
    l.give_back_timer();
    l.have_frame = false;
    l.subscribers.release();
    l.restarts = l.frame_failures = l.software_failures = l.forced_key_misses = 0;
    // The thread goes on running. The pipeline may be built again after two seconds, when there is
    // a subscriber or a ready holder.
    l.retry_at = l.now() + 2s;
    // Stored before the state is published, so a watcher woken by the state finds the matching
    // failure.
    l.shared->set_last_failure(f);
    l.set_state(failed);
}

void apply_thread_scheduling() {
    // Above-normal priority where the process may raise it; refusal is fine.
    setpriority(PRIO_PROCESS, 0, -2);
}

void capture_loop(Loop& l) {
    // On Linux the nice value belongs to the calling thread, so this has to run on the capture
    // thread itself.
    apply_thread_scheduling();
    for (;;) {
        // Checked between passes only, so a stop takes effect once the current pass and its waits
        // have ended. What the loop holds is released here, before run_capture_job announces the
        // end.
        if (l.shared->stop) {
            l.teardown();
            l.subscribers.release();
            l.give_back_timer();
            return;
        }
        PassResult r = pass(l);
        switch (r.kind) {
            case PassResult::Kind::now: break;
            case PassResult::Kind::delay: l.wait(r.delay); break;
            case PassResult::Kind::fail: failed_pass(l, r.failure); break;
        }
    }
}

}  // namespace

// A rate of 0 counts as 1. For 60 frames a second this gives 16,666,667 ns with hardware, and
// 33,333,333 ns with software because of its cap of 30.
Duration frame_interval_for(std::uint32_t fps, bool hardware) {
    std::uint32_t rate = std::max(fps, 1u);
    if (!hardware) rate = std::min(rate, 30u);
    return Duration(static_cast<std::int64_t>(std::llround(1e9 / rate)));
}

// Counts from the previous deadline, so small delays do not add up. With a previous deadline of
// 100 ms and an interval of 33, a pass at 110 gives 133. A pass at 140 has missed that and gives
// 173, so lost frames are not made up in a burst.
Instant next_frame_deadline(Instant previous, Instant now, Duration interval) {
    const Instant candidate = previous + interval;
    return candidate > now ? candidate : now + interval;
}

void run_capture_job(std::function<void(SetupReport)> report, source::CaptureConfig config, std::shared_ptr<CaptureShared> shared,
                     CapturePlatform platform) {
    std::optional<source::CaptureFailure> outcome;
    bool reported = false;
    // Lets only the first report through, so the starter gets one answer at most.
    auto send = [&](SetupReport r) {
        if (!reported) report(std::move(r));
        reported = true;
    };
    try {
        std::optional<source::CaptureFailure> setup_failure;
        if (!platform.encoders) {
            setup_failure = source::encoder_failure({source::EncoderError::Kind::MfUnavailable, platform.encoders_error}, 0, 0);
        } else if (auto s = platform.encoders->startup(); !s.ok()) {
            setup_failure = source::encoder_failure({source::EncoderError::Kind::MfStartup, encode::mf_text(s)}, 0, 0);
        }
        auto l = std::make_unique<Loop>();
        l->shared = shared;
        l->config = config;
        l->platform = platform;
        if (!setup_failure) {
            if (auto* m = std::get_if<source::MonitorSource>(&config.source)) {
                std::optional<source::CaptureError> e;
                if (!platform.capture) {
                    e = source::CaptureError::unsupported("ekran yakalama katmanı yok");
                } else if (auto s = platform.capture->is_capture_supported(); !s) {
                    e = source::CaptureError::unsupported(s.error());
                } else {
                    auto list = capture::enumerate_monitors(*platform.capture);
                    // The index counts within the list as it is now. From here on the monitor is
                    // known by its name, so a later change of order does not switch the picture to
                    // another one.
                    if (m->index >= list.size()) {
                        e = source::CaptureError::monitor_not_found();
                    } else if (auto size = capture::probe_monitor_size(*platform.capture, list[m->index].name); !size) {
                        e = size.error();
                    } else {
                        l->width = size->first;
                        l->height = size->second;
                        l->monitor_name = list[m->index].name;
                        std::lock_guard lock(shared->monitor_mutex);
                        shared->captured_monitor = l->monitor_name;
                    }
                }
                if (e) setup_failure = source::capture_failure_from_capture_error(*e, source::CapturePhase::setup);
            } else {
                const auto& p = std::get<source::TestPatternSource>(config.source);
                l->width = p.width;
                l->height = p.height;
            }
        }
        if (!setup_failure) {
            const std::uint32_t capped = std::min(config.fps, 30u);
            // Opened only to prove that it can be, and destroyed at the end of this block. It is
            // done even when hardware is configured, because software is what the loop falls back
            // to.
            auto probe = encode::SoftwareEncoder::create({l->width, l->height, capped, effective_bitrate(*shared), capped * 60 == 0 ? 1 : capped * 60},
                                                 platform.encoders.get());
            if (!probe) setup_failure = source::encoder_failure(probe.error(), l->width, l->height);
        }
        if (setup_failure) {
            outcome = setup_failure;
            send(setup_failure);
        } else {
            l->publish_video_info();
            if (l->monitor_name) l->monitor_rect = capture::find_monitor_rect(*platform.capture, *l->monitor_name);
            l->frame = convert::Nv12Frame::black(l->width, l->height);
            l->built_at = l->checked_at = l->geometry_checked_at = l->next_frame_at = l->now();
            l->bitrate = effective_bitrate(*shared);
            l->fps = config.fps;
            l->hardware_disabled = !config.hardware_encoder;
            l->key_needed = true;
            // Must come before the loop: start_capture is waiting for this report, and
            // capture_loop returns only after a stop.
            send(std::nullopt);
            capture_loop(*l);
        }
        // Destroys what is left of the loop before the end is published. When an exception is
        // thrown, unwinding has done the same by then.
        l.reset();
    } catch (...) {
        outcome = source::CaptureFailure{"yakalama işi beklenmedik şekilde sonlandı (panik)", source::CaptureFailureKind::Internal};
        if (!reported) {
            // The starter learns of the failure from the closed report and last_failure.
            reported = true;
        }
    }
    if (outcome) {
        base::log_event(base::LogLevel::error, kPipeline, fmt::format("yakalama durdu: {}: {}", source::failure_kind_name(outcome->kind), outcome->message));
    }
    std::vector<source::ChunkSender> pending;
    {
        std::lock_guard lock(shared->pending_mutex);
        // Set under the mutex that subscribe() takes, so each new sender is either in the list
        // swapped out here or refused. The senders themselves are dropped after the lock is
        // released.
        shared->closed = true;
        pending.swap(shared->pending_subscribers);
    }
    pending.clear();
    // Stored before the state is set and before job_main marks the end, because start_capture
    // reads it when a job ended without a report. After a normal stop it clears an earlier
    // failure.
    shared->set_last_failure(outcome);
    shared->state->set(outcome ? source::CaptureState::failed(*outcome) : source::CaptureState::of(source::CaptureState::Kind::Stopped));
}

}  // namespace ryn::media::pipeline
