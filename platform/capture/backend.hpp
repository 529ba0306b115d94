#pragma once
// Screen capture of one monitor as the capture loop sees it: the monitor list, a CPU "graphics
// device" (whose creation and removal tests can make fail), capture items with their size, and
// capture sessions that hand the newest frame (BGRX bytes) to a callback on their own thread and
// report when the captured monitor goes away.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ryn::platform::capture {

inline constexpr std::uint32_t kFormatBgra = 87;  // 8-bit B, G, R, A (alpha unused)

struct MonitorEntry {
    std::string name;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct AdapterInfo {
    std::uint32_t vendor_id = 0;
    std::uint64_t luid = 0;
};

// The device the pictures live on. On this platform it is the processor's memory.
class Device {
public:
    virtual ~Device() = default;
    // Nothing while the device works; the reason text once it was removed or reset.
    virtual std::optional<std::string> removed_reason() const = 0;
    virtual std::optional<AdapterInfo> adapter() const = 0;
};

// One captured picture, read-only once made.
struct Texture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t format = kFormatBgra;
};

struct Frame {
    std::shared_ptr<const Texture> texture;
    std::uint32_t content_width = 0;   // the monitor's size when the picture was taken
    std::uint32_t content_height = 0;
};

struct SessionCallbacks {
    std::function<void(Frame)> frame_arrived;  // called on the session's own thread
    std::function<void()> closed;              // the captured monitor went away
};

class Session {
public:
    virtual ~Session() = default;
    // Opens what reading the screen needs (display connection, shared memory) without reading a
    // single pixel; start() does it when it was not done. Idempotent.
    virtual base::Status<std::string> prepare() { return base::ok; }
    // Starts reading the screen: pictures arrive through the callbacks from here on.
    virtual base::Status<std::string> start() = 0;
    // Whether the cursor is drawn into the pictures. An error when the session cannot change it.
    virtual base::Status<std::string> set_cursor_capture(bool enabled) = 0;
    // Stops the session's thread; no callback runs after it returns. Idempotent.
    virtual void close() = 0;
};

struct ItemError {
    enum class Kind { unsupported, session };
    Kind kind = Kind::session;
    std::string text;
};

struct ItemSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Whether this system can capture screens at all (the reason when not).
    virtual base::Status<std::string> is_capture_supported() = 0;
    // Monitors in the system's order (not sorted).
    virtual std::vector<MonitorEntry> enumerate_monitors() = 0;
    // hardware = true: the preferred device; false: the fall-back device. Error: the system's text.
    virtual base::Result<std::shared_ptr<Device>, std::string> create_device(bool hardware) = 0;
    virtual base::Result<ItemSize, ItemError> item_size(const std::string& monitor) = 0;
    virtual base::Result<std::unique_ptr<Session>, ItemError> create_session(std::shared_ptr<Device> device,
                                                                       const std::string& monitor,
                                                                       SessionCallbacks callbacks) = 0;
};

// Faults that tests can switch on in the real backend's CPU device.
struct DeviceFaults {
    std::atomic<bool> fail_hardware{false};
    std::atomic<bool> fail_software{false};
    std::atomic<bool> removed{false};
};

// X11 capture through xcb (RandR monitors, MIT-SHM images, Damage wake-ups, XFixes cursor).
// `display` empty: $DISPLAY.
std::shared_ptr<Backend> make_x11_backend(std::string display = {}, std::shared_ptr<DeviceFaults> faults = nullptr);

}  // namespace ryn::platform::capture
