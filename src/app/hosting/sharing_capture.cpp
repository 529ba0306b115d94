#include "app/hosting/sharing_capture.hpp"

#include "media/pipeline/capture_handle.hpp"

namespace ryn::app::hosting {

namespace {

class CaptureJob final : public SharingCapture {
public:
    explicit CaptureJob(std::shared_ptr<capture::CaptureHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<capture::VideoSource> video() override { return handle_; }
    WatchReceiver<capture::CaptureState> status() override { return handle_->subscribe_state(); }
    void set_bitrate(std::uint32_t bits_per_second) override { handle_->set_configured_bitrate(bits_per_second); }
    void set_frame_rate(std::uint32_t fps) override { handle_->set_frame_rate(fps); }
    void stop() override { handle_->stop(); }
    std::optional<capture::EncoderInfo> encoder_info() override { return handle_->encoder_info(); }

private:
    std::shared_ptr<capture::CaptureHandle> handle_;
};

}  // namespace

std::shared_ptr<SharingCapture> wrap_capture_handle(std::shared_ptr<capture::CaptureHandle> handle) {
    return std::make_shared<CaptureJob>(std::move(handle));
}

CaptureStarter machine_capture_starter() {
    return [](const capture::CaptureConfig& config) -> Result<std::shared_ptr<SharingCapture>, capture::CaptureFailure> {
        auto started = capture::start_capture(config);
        if (!started) return Err{std::move(started).error()};
        return wrap_capture_handle(std::move(*started));
    };
}

}  // namespace ryn::app::hosting
