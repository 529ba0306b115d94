/*
 * Puts a pipeline capture handle behind the SharingCapture interface by forwarding each call to
 * the one handle it shares. The starter returns a callable that starts a capture from a config,
 * passes a failure on unchanged and wraps a success, so its caller deals with no pipeline type.
 */
#include "app/hosting/sharing_capture.hpp"

#include "media/pipeline/capture_handle.hpp"

namespace ryn::app::hosting {

namespace {

class CaptureJob final : public SharingCapture {
public:
    explicit CaptureJob(std::shared_ptr<media::pipeline::CaptureHandle> handle) : handle_(std::move(handle)) {}
    // The handle is itself the video source, so the returned pointer shares its ownership and can
    // keep it alive after this wrapper is gone.
    std::shared_ptr<media::source::VideoSource> video() override { return handle_; }
    base::WatchReceiver<media::source::CaptureState> status() override { return handle_->subscribe_state(); }
    void set_bitrate(std::uint32_t bits_per_second) override { handle_->set_configured_bitrate(bits_per_second); }
    void set_frame_rate(std::uint32_t fps) override { handle_->set_frame_rate(fps); }
    void stop() override { handle_->stop(); }
    std::optional<media::source::EncoderInfo> encoder_info() override { return handle_->encoder_info(); }

private:
    std::shared_ptr<media::pipeline::CaptureHandle> handle_;
};

}  // namespace

std::shared_ptr<SharingCapture> wrap_capture_handle(std::shared_ptr<media::pipeline::CaptureHandle> handle) {
    return std::make_shared<CaptureJob>(std::move(handle));
}

CaptureStarter machine_capture_starter() {
    return [](const media::source::CaptureConfig& config) -> base::Result<std::shared_ptr<SharingCapture>, media::source::CaptureFailure> {
        auto started = media::pipeline::start_capture(config);
        if (!started) return base::Err{std::move(started).error()};
        return wrap_capture_handle(std::move(*started));
    };
}

}  // namespace ryn::app::hosting
