/*
 * Starts a capture job on its own thread and gives the caller a handle to watch, steer and stop
 * it. start_capture hands a heap-allocated JobStart to job_main and waits on JobExit until the job
 * reports its setup or ends. From then on the handle steers the thread through CaptureShared,
 * where setters store a value and signal the wake. Cursor sampling does not involve that thread:
 * it asks the platform directly on the caller's thread. Both sides hold JobExit by shared pointer,
 * so either may leave first.
 */
#include "media/pipeline/capture_handle.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>

#include "base/system_error_text.hpp"
#include "base/log.hpp"
#include "media/pipeline/capture_loop.hpp"

namespace ryn::media::pipeline {

using namespace std::chrono_literals;

// The job's end, observable by the starter and the handle. `thread` is joined by whoever waits.
struct JobExit {
    std::mutex mutex;
    std::condition_variable cv;
    // The outer optional is empty until the job reports. The report inside it is empty for a
    // successful setup and holds the failure otherwise.
    std::optional<SetupReport> setup;
    bool ended = false;
    pthread_t thread{};
    // Not guarded by the mutex: start_capture uses it before a handle exists, and after that only
    // the one stop() call that took the pointer does.
    bool joinable = false;

    // Waits until `pred` or the deadline; returns pred's value.
    template <class P>
    bool wait_until(CaptureClock::time_point deadline, P pred) {
        // The predicate runs with the mutex held, so callers may read setup and ended in it
        // without locking. It is also checked before sleeping, so a report made earlier is not
        // missed.
        std::unique_lock lock(mutex);
        return cv.wait_until(lock, deadline, [&] { return pred(); });
    }
    void join() {
        if (joinable) pthread_join(thread, nullptr);
        joinable = false;
    }
    void detach() {
        if (joinable) pthread_detach(thread);
        joinable = false;
    }
};

namespace {

struct JobStart {
    std::shared_ptr<JobExit> exit;
    source::CaptureConfig config;
    std::shared_ptr<CaptureShared> shared;
    CapturePlatform platform;
};

void* job_main(void* arg) {
    std::unique_ptr<JobStart> start(static_cast<JobStart*>(arg));
    pthread_setname_np(pthread_self(), "ryn-capture");
    // This copy keeps the mutex and condition variable alive for the last notify, even when the
    // starter has timed out and let go of its own reference.
    auto exit = start->exit;
    run_capture_job(
        [exit](SetupReport r) {
            {
                std::lock_guard lock(exit->mutex);
                exit->setup = std::move(r);
            }
            exit->cv.notify_all();
        },
        start->config, start->shared, std::move(start->platform));
    // Drops this thread's reference to CaptureShared before the end is announced, so a waiter that
    // sees ended finds the job no longer holding it.
    start.reset();
    {
        std::lock_guard lock(exit->mutex);
        exit->ended = true;
    }
    exit->cv.notify_all();
    return nullptr;
}

}  // namespace

// Test pattern sizes are also made even by clearing the lowest bit, since NV12 stores colour at
// half resolution both ways: 1081 becomes 1080, and 5 is first raised to 16.
source::CaptureConfig clamp_capture_config(source::CaptureConfig c) {
    c.fps = std::clamp(c.fps, 1u, 60u);
    c.bitrate = std::clamp(c.bitrate, source::kMinBitrate, source::kMaxBitrate);
    if (auto* p = std::get_if<source::TestPatternSource>(&c.source)) {
        p->width = std::clamp(p->width, 16u, 8192u) & ~1u;
        p->height = std::clamp(p->height, 16u, 8192u) & ~1u;
    }
    if (c.hardware_encoder) {
        // The environment can only switch the hardware encoder off. Exactly "1" counts; another
        // value, or none, leaves the configuration as it is.
        const char* v = std::getenv("RYN_YAZILIM_KODLAYICI");
        if (v && std::strcmp(v, "1") == 0) c.hardware_encoder = false;
    }
    return c;
}

base::Result<std::shared_ptr<CaptureHandle>, source::CaptureFailure> start_capture(source::CaptureConfig config, CapturePlatform platform,
                                                                     std::chrono::nanoseconds setup_timeout) {
    config = clamp_capture_config(config);
    auto shared = std::make_shared<CaptureShared>(config.fps, config.bitrate);
    auto exit = std::make_shared<JobExit>();
    // Belongs to the new thread once pthread_create succeeds, and is deleted here only when it
    // fails. The platform is copied rather than moved because the handle needs it later for the
    // cursor.
    auto* start = new JobStart{exit, config, shared, platform};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    const int rc = pthread_create(&exit->thread, &attr, job_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return base::Err{source::CaptureFailure{fmt::format("iş parçacığı açılamadı: {}", base::system_error_text(rc)), source::CaptureFailureKind::Internal}};
    }
    exit->joinable = true;
    const auto deadline = CaptureClock::now() + setup_timeout;
    // The end is watched as well as the report: a job stopped by an exception makes no report, and
    // the starter would otherwise sit out the whole timeout.
    const bool answered = exit->wait_until(deadline, [&] { return exit->setup.has_value() || exit->ended; });
    if (!answered) {
        // The thread may still be inside a platform call, so it is told to stop and detached.
        // Joining it could block far beyond the timeout.
        shared->stop = true;
        shared->wake.signal();
        exit->detach();
        return base::Err{source::CaptureFailure{"yakalama kurulumu zaman aşımına uğradı", source::CaptureFailureKind::Internal}};
    }
    std::optional<SetupReport> setup;
    {
        std::lock_guard lock(exit->mutex);
        setup = exit->setup;
    }
    if (setup && !*setup) return std::make_shared<CaptureHandle>(shared, exit, std::move(platform));
    exit->join();
    if (setup) return base::Err{**setup};
    // The job ended without a report, so the reason is the one run_capture_job stored in
    // last_failure before it returned.
    std::lock_guard lock(shared->failure_mutex);
    if (shared->last_failure) return base::Err{*shared->last_failure};
    return base::Err{source::CaptureFailure{"yakalama başlatılamadı", source::CaptureFailureKind::Internal}};
}

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureShared> shared, std::shared_ptr<JobExit> exit, CapturePlatform platform)
    : shared_(std::move(shared)), exit_(std::move(exit)), platform_(std::move(platform)) {}

CaptureHandle::~CaptureHandle() { stop(); }

// Taking the pointer out under the lock makes one caller responsible for the join or detach. A
// later or concurrent call finds it null and returns without waiting.
void CaptureHandle::stop() {
    shared_->stop = true;
    shared_->wake.signal();
    std::shared_ptr<JobExit> exit;
    {
        std::lock_guard lock(exit_mutex_);
        exit = std::move(exit_);
    }
    if (!exit) return;
    if (exit->wait_until(CaptureClock::now() + 3s, [&] { return exit->ended; })) {
        exit->join();
    } else {
        base::log_event(base::LogLevel::warn, "ryn_capture", "yakalama işi zamanında durmadı; arka planda kapanacak");
        exit->detach();
    }
}

base::WatchReceiver<source::CaptureState> CaptureHandle::subscribe_state() const { return base::WatchReceiver<source::CaptureState>(shared_->state); }

source::EncoderInfo CaptureHandle::encoder_info() const {
    std::lock_guard lock(shared_->encoder_mutex);
    return shared_->encoder;
}

std::optional<source::CaptureFailure> CaptureHandle::last_failure() const {
    std::lock_guard lock(shared_->failure_mutex);
    return shared_->last_failure;
}

source::VideoInfo CaptureHandle::video_info() const { return shared_->video_info->get(); }

source::ChunkReceiver CaptureHandle::subscribe() {
    auto [tx, rx] = source::make_chunk_channel(source::kSubscriberCapacity);
    bool added = false;
    {
        // The job sets closed under this same mutex while it empties the list, so no sender can be
        // added afterwards and left behind. A refused caller still gets a receiver, whose sender
        // is closed below.
        std::lock_guard lock(shared_->pending_mutex);
        if (!shared_->closed && !shared_->stop && shared_->pending_subscribers.size() < source::kMaxSubscribers) {
            shared_->pending_subscribers.push_back(std::move(tx));
            added = true;
        }
    }
    if (added) {
        shared_->wake.signal();
    } else {
        tx.close();
    }
    return std::move(rx);
}

void CaptureHandle::request_key_frame() {
    shared_->key_frame_requested = true;
    shared_->wake.signal();
}

void CaptureHandle::set_target_bitrate(std::optional<std::uint32_t> bps) {
    // Zero stands for "no target". A real target is at least kMinBitrate, so the two cannot be
    // confused.
    const std::uint32_t v = bps ? std::clamp(*bps, source::kMinBitrate, source::kMaxBitrate) : 0;
    if (shared_->target_bitrate.exchange(v) != v) shared_->wake.signal();
}

void CaptureHandle::set_configured_bitrate(std::uint32_t bps) {
    shared_->configured_bitrate.store(std::clamp(bps, source::kMinBitrate, source::kMaxBitrate));
    shared_->wake.signal();
}

void CaptureHandle::set_frame_rate(std::uint32_t fps) {
    shared_->fps.store(std::clamp(fps, 1u, 60u));
    shared_->wake.signal();
}

source::CaptureStats CaptureHandle::stats() const {
    source::CaptureStats s;
    {
        std::lock_guard lock(shared_->encoder_mutex);
        s.encoder = shared_->encoder.name;
        s.hardware = shared_->encoder.hardware;
    }
    s.fps = shared_->fps.load();
    s.bitrate = shared_->configured_bitrate.load();
    s.frames_captured = shared_->frames_captured;
    s.frames_encoded = shared_->frames_encoded;
    s.encode_time_us = shared_->encode_time_us;
    s.bytes_sent = shared_->bytes_sent;
    s.chunks_dropped = shared_->chunks_dropped;
    return s;
}

bool CaptureHandle::is_capturing() const { return shared_->monitor_name().has_value(); }

void CaptureHandle::set_separate_cursor(bool more) {
    std::int32_t cur = shared_->separate_cursor_viewers.load();
    std::int32_t next;
    do {
        // The count stops at 0, so a release without a matching request does not go to -1 and
        // swallow the next request. A failed exchange reloads cur, and next is worked out again.
        next = std::max(0, cur + (more ? 1 : -1));
    } while (!shared_->separate_cursor_viewers.compare_exchange_weak(cur, next));
    shared_->wake.signal();
}

void CaptureHandle::hold_ready(bool more) {
    std::int32_t cur = shared_->ready_holders.load();
    std::int32_t next;
    do {
        next = std::max(0, cur + (more ? 1 : -1));
    } while (!shared_->ready_holders.compare_exchange_weak(cur, next));
    shared_->wake.signal();
}

PipelineStartup CaptureHandle::startup() const {
    auto at = [](const std::atomic<std::int64_t>& v) -> std::optional<CaptureClock::time_point> {
        const std::int64_t ns = v.load();
        // The capture loop stores at least 1 for an instant it has reached, which leaves 0 free to
        // mean "not yet".
        if (ns == 0) return std::nullopt;
        return CaptureClock::time_point(std::chrono::duration_cast<CaptureClock::duration>(std::chrono::nanoseconds(ns)));
    };
    const auto& m = shared_->startup;
    return {at(m.capture_ready), at(m.encoder_open), at(m.reading_started), at(m.first_grab), at(m.first_encode)};
}

bool CaptureHandle::cursor_excluded() const { return shared_->cursor_excluded; }

std::optional<cursor::CursorSample> CaptureHandle::sample_cursor() {
    auto name = shared_->monitor_name();
    if (!name) return std::nullopt;
    std::lock_guard lock(cursor_mutex_);
    CursorCache& c = cursor_;
    const auto now = platform_.now();
    // The monitor's place is looked up again after a second or when the name changes. A failed
    // lookup is kept just as long, and samples carry no position meanwhile.
    if (!c.looked_up_at || now - *c.looked_up_at >= 1s || c.monitor_name != *name) {
        c.monitor_rect = platform_.capture ? capture::find_monitor_rect(*platform_.capture, *name) : std::nullopt;
        c.monitor_name = *name;
        c.looked_up_at = now;
    }
    auto info = platform_.cursor ? platform_.cursor->get_cursor_info() : std::nullopt;
    if (!info) return cursor::CursorSample{c.shape, std::nullopt, false};
    const bool showing = info->showing && info->handle != 0;
    if (showing && (!c.last_handle || *c.last_handle != info->handle)) {
        // Remembered before the picture is read, so one that cannot be read or converted is tried
        // once per handle and not on every sample.
        c.last_handle = info->handle;
        c.shape.reset();
        if (auto img = platform_.cursor->read_image(info->handle)) {
            std::optional<std::vector<std::uint8_t>> rgba;
            std::uint32_t h = img->height;
            if (img->monochrome) {
                if (img->width >= 1 && img->width <= 512 && img->height >= 2 && img->height <= 1024) {
                    // A monochrome cursor picture stacks two masks of equal height, so 64 rows
                    // describe a cursor of 32. That is why the height limit here is 1024 and not
                    // 512.
                    h = img->height / 2;
                    rgba = cursor::mono_cursor_to_rgba(img->color, img->width, h);
                }
            } else if (img->width >= 1 && img->width <= 512 && img->height >= 1 && img->height <= 512) {
                rgba = cursor::color_cursor_to_rgba(img->color, img->width, img->height, img->mask ? &*img->mask : nullptr);
            }
            if (rgba) {
                if (auto b = cursor::CursorBitmap::create(std::move(*rgba), img->width, h, img->hot_x, img->hot_y)) {
                    c.shape = std::make_shared<const cursor::CursorBitmap>(std::move(*b));
                }
            }
        }
    }
    cursor::CursorSample sample{c.shape, std::nullopt, showing};
    if (c.monitor_rect && c.monitor_rect->width > 0 && c.monitor_rect->height > 0) {
        const std::int64_t dx = std::int64_t{info->x} - c.monitor_rect->left;
        const std::int64_t dy = std::int64_t{info->y} - c.monitor_rect->top;
        if (dx >= 0 && dx < c.monitor_rect->width && dy >= 0 && dy < c.monitor_rect->height) {
            // The half pixel points at the pixel's centre and keeps the result strictly between 0
            // and 1: on a monitor 1920 wide, dx 0 gives about 0.0003 and dx 1919 about 0.9997.
            sample.position = cursor::CursorPosition{static_cast<float>((dx + 0.5) / c.monitor_rect->width),
                                                     static_cast<float>((dy + 0.5) / c.monitor_rect->height)};
        }
    }
    return sample;
}

std::vector<capture::MonitorInfo> list_monitors() {
    auto backend = platform::capture::make_x11_backend();
    return capture::enumerate_monitors(*backend);
}

}  // namespace ryn::media::pipeline
