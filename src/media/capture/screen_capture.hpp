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

namespace ryn::capture {

namespace pc = platform::capture;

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
std::vector<MonitorInfo> enumerate_monitors(pc::Backend& backend);
std::optional<pc::Rect> find_monitor_rect(pc::Backend& backend, const std::string& name);
Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError> validate_capture_size(std::int64_t width, std::int64_t height);
Result<std::pair<std::uint32_t, std::uint32_t>, CaptureError> probe_monitor_size(pc::Backend& backend, const std::string& name);
Result<std::shared_ptr<pc::Device>, CaptureError> create_capture_device(pc::Backend& backend);
Status<CaptureError> check_device_removed(const pc::Device& device);
CaptureError frame_error(const pc::Device& device, std::string_view what, std::string_view text);

// Shared by the capture loop and the session's frame callbacks (which run on another thread).
struct FrameSlot {
    std::function<void()> wake;
    std::mutex mutex;
    std::optional<pc::Frame> latest;
    std::atomic<bool> closed{false};

    std::optional<pc::Frame> take() {
        std::lock_guard lock(mutex);
        auto f = std::move(latest);
        latest.reset();
        return f;
    }
};

struct CaptureSession {
    std::shared_ptr<pc::Device> device;
    std::unique_ptr<pc::Session> session;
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
Result<std::unique_ptr<CaptureSession>, CaptureError> build_capture_session(pc::Backend& backend, const std::string& name,
                                                                            std::function<void()> wake, bool exclude_cursor);
// Starts reading the screen; pictures arrive in the session's slot from here on. Idempotent.
Status<CaptureError> start_capture_session(CaptureSession& session);
// Returns whether the setting changed. A refusal is logged once and not retried for this session.
bool set_cursor_capture(CaptureSession& session, bool enabled);
void close_capture_session(CaptureSession& session);

}  // namespace ryn::capture
