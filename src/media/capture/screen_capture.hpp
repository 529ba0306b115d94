#pragma once
// Monitors, the capture device and capture sessions of one monitor, over the platform's capture
// layer: the sorted monitor list, look-ups by device name, size checks, the frame slot that keeps
// only the newest frame, the cursor switch and the device-removal check.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/source/errors.hpp"
#include "platform/capture/backend.hpp"

namespace ryn::media::capture {


struct MonitorInfo {
    std::string name;
    std::uint32_t index = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// Primary monitors first, the others in the system's order; at most 64; `index` = position.
std::vector<MonitorInfo> enumerate_monitors(platform::capture::Backend& backend);
std::optional<platform::capture::Rect> find_monitor_rect(platform::capture::Backend& backend, const std::string& name);
base::Result<std::pair<std::uint32_t, std::uint32_t>, source::CaptureError> validate_capture_size(std::int64_t width, std::int64_t height);
base::Result<std::pair<std::uint32_t, std::uint32_t>, source::CaptureError> probe_monitor_size(platform::capture::Backend& backend, const std::string& name);
base::Result<std::shared_ptr<platform::capture::Device>, source::CaptureError> create_capture_device(platform::capture::Backend& backend);
base::Status<source::CaptureError> check_device_removed(const platform::capture::Device& device);
source::CaptureError frame_error(const platform::capture::Device& device, std::string_view what, std::string_view text);

// Shared by the capture loop and the session's frame callbacks (which run on another thread).
struct FrameSlot {
    std::function<void()> wake;
    std::mutex mutex;
    std::optional<platform::capture::Frame> latest;
    std::atomic<bool> closed{false};

    std::optional<platform::capture::Frame> take() {
        std::lock_guard lock(mutex);
        auto f = std::move(latest);
        latest.reset();
        return f;
    }
};

struct CaptureSession {
    std::shared_ptr<platform::capture::Device> device;
    std::unique_ptr<platform::capture::Session> session;
    std::shared_ptr<FrameSlot> slot;
    std::uint32_t item_width = 0, item_height = 0;
    std::uint32_t frame_width = 0, frame_height = 0;
    bool cursor_capture = true;
    bool cursor_toggle_unsupported = false;
    bool closed = false;
    bool started = false;  // the screen is being read
    ~CaptureSession();
};

// Builds a session for the monitor, ready to read the screen but not reading it yet;
// `exclude_cursor` turns cursor capture off first.
base::Result<std::unique_ptr<CaptureSession>, source::CaptureError> build_capture_session(platform::capture::Backend& backend, const std::string& name,
                                                                            std::function<void()> wake, bool exclude_cursor);
// Starts reading the screen; pictures arrive in the session's slot from here on. Idempotent.
base::Status<source::CaptureError> start_capture_session(CaptureSession& session);
// Returns whether the setting changed. A refusal is logged once and not retried for this session.
bool set_cursor_capture(CaptureSession& session, bool enabled);
void close_capture_session(CaptureSession& session);

}  // namespace ryn::media::capture
