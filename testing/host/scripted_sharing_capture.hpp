#pragma once
// A capture job for hosting control's tests: a scripted video source, a state the test sets,
// recorded frame rate and bit rate changes, and a stop that can be held up until released.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/hosting/sharing_capture.hpp"
#include "testing/host/host_session_fakes.hpp"

namespace ryn::testing {

class ScriptedSharingCapture final : public app::hosting::SharingCapture {
public:
    std::shared_ptr<media::source::VideoSource> video() override { return source; }
    base::WatchReceiver<media::source::CaptureState> status() override {
        return base::WatchReceiver<media::source::CaptureState>(state);
    }
    void set_bitrate(std::uint32_t bits_per_second) override {
        std::lock_guard lock(mutex);
        bitrates.push_back(bits_per_second);
    }
    void set_frame_rate(std::uint32_t fps) override {
        std::lock_guard lock(mutex);
        frame_rates.push_back(fps);
    }
    void stop() override {
        std::unique_lock lock(mutex);
        ++stops;
        stop_entered.notify_all();
        released.wait(lock, [&] { return !stop_held; });
    }

    std::optional<media::source::EncoderInfo> encoder_info() override {
        std::lock_guard lock(mutex);
        return encoder;
    }
    void set_encoder(std::optional<media::source::EncoderInfo> info) {
        std::lock_guard lock(mutex);
        encoder = std::move(info);
    }

    void hold_stop() {
        std::lock_guard lock(mutex);
        stop_held = true;
    }
    void release_stop() {
        {
            std::lock_guard lock(mutex);
            stop_held = false;
        }
        released.notify_all();
    }
    int stop_count() {
        std::lock_guard lock(mutex);
        return stops;
    }
    std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> targets() {
        std::lock_guard lock(mutex);
        return {bitrates, frame_rates};
    }

    std::shared_ptr<ScriptedVideoSource> source = std::make_shared<ScriptedVideoSource>();
    std::shared_ptr<base::WatchCell<media::source::CaptureState>> state =
        std::make_shared<base::WatchCell<media::source::CaptureState>>(media::source::CaptureState::of(media::source::CaptureState::Kind::Capturing));

private:
    std::mutex mutex;
    std::condition_variable released;
    std::condition_variable stop_entered;
    bool stop_held = false;
    int stops = 0;
    std::vector<std::uint32_t> bitrates;
    std::vector<std::uint32_t> frame_rates;
    std::optional<media::source::EncoderInfo> encoder;
};

}  // namespace ryn::testing
