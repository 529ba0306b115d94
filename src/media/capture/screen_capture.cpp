/*
 * Lists monitors and runs the life of a capture session on one of them. build_capture_session
 * checks support, monitor, device and size, then wires the backend's callbacks to a FrameSlot and
 * prepares the session; start_capture_session begins the reading, and close_capture_session ends
 * it. Frames cross from the callback thread to the loop through the slot, which keeps just the
 * newest one and calls wake on each arrival.
 */
#include "media/capture/screen_capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"

namespace ryn::media::capture {

std::vector<MonitorInfo> enumerate_monitors(platform::capture::Backend& backend) {
    auto raw = backend.enumerate_monitors();
    // The cut comes before the sort, so the 64 kept are the first ones the backend reported.
    if (raw.size() > 64) raw.resize(64);
    std::vector<MonitorInfo> out;
    for (const auto& m : raw) out.push_back({m.name, 0, m.left, m.top, m.width, m.height, m.primary});
    // Must be stable to keep the backend's order within each group: A, B (primary), C becomes B,
    // A, C. Indexes are given afterwards, since they are positions in the sorted list.
    std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) { return a.primary && !b.primary; });
    for (std::size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<std::uint32_t>(i);
    return out;
}

// Asks the backend afresh and has no limit of 64. Names must match exactly, and the first match
// wins.
std::optional<platform::capture::Rect> find_monitor_rect(platform::capture::Backend& backend, const std::string& name) {
    for (const auto& m : backend.enumerate_monitors()) {
        if (m.name == name) return platform::capture::Rect{m.left, m.top, m.width, m.height};
    }
    return std::nullopt;
}

base::Result<std::pair<std::uint32_t, std::uint32_t>, source::CaptureError> validate_capture_size(std::int64_t w, std::int64_t h) {
    if (w < 2 || w > 32768 || h < 2 || h > 32768) {
        return base::Err{source::CaptureError::session(fmt::format("ekran boyutu geçersiz: {}×{}", w, h))};
    }
    // Clearing the lowest bit rounds odd sizes down, as the NV12 conversion needs even ones:
    // 1367×769 becomes 1366×768. The lower limit of 2 keeps the result from reaching zero.
    return std::pair{static_cast<std::uint32_t>(w) & ~1u, static_cast<std::uint32_t>(h) & ~1u};
}

namespace {
source::CaptureError item_error(const platform::capture::ItemError& e) {
    return e.kind == platform::capture::ItemError::Kind::unsupported ? source::CaptureError::unsupported(e.text) : source::CaptureError::session(e.text);
}
}  // namespace

// Makes the same checks as build_capture_session but creates no device or session, so a size can
// be asked for cheaply. Support is tested first, so that an unsupported system is not reported as
// a missing monitor.
base::Result<std::pair<std::uint32_t, std::uint32_t>, source::CaptureError> probe_monitor_size(platform::capture::Backend& backend, const std::string& name) {
    if (auto s = backend.is_capture_supported(); !s) return base::Err{source::CaptureError::unsupported(s.error())};
    if (!find_monitor_rect(backend, name)) return base::Err{source::CaptureError::monitor_not_found()};
    auto size = backend.item_size(name);
    if (!size) return base::Err{item_error(size.error())};
    return validate_capture_size(size->width, size->height);
}

// Tries hardware first, then software. The error carries both texts, since either may explain the
// failure.
base::Result<std::shared_ptr<platform::capture::Device>, source::CaptureError> create_capture_device(platform::capture::Backend& backend) {
    auto hw = backend.create_device(true);
    if (hw) return *hw;
    auto sw = backend.create_device(false);
    if (sw) return *sw;
    return base::Err{source::CaptureError::device(fmt::format("donanım: {}; yazılım: {}", hw.error(), sw.error()))};
}

base::Status<source::CaptureError> check_device_removed(const platform::capture::Device& device) {
    if (auto reason = device.removed_reason()) return base::Err{source::CaptureError::device_lost(*reason)};
    return base::ok;
}

// A removed device takes priority over the failure at hand: the caller then gets device_lost
// instead of a plain frame error.
source::CaptureError frame_error(const platform::capture::Device& device, std::string_view what, std::string_view text) {
    if (auto r = check_device_removed(device); !r) return r.error();
    return source::CaptureError::frame(fmt::format("{}: {}", what, text));
}

CaptureSession::~CaptureSession() { close_capture_session(*this); }

base::Result<std::unique_ptr<CaptureSession>, source::CaptureError> build_capture_session(platform::capture::Backend& backend, const std::string& name,
                                                                            std::function<void()> wake, bool exclude_cursor) {
    if (auto s = backend.is_capture_supported(); !s) return base::Err{source::CaptureError::unsupported(s.error())};
    if (!find_monitor_rect(backend, name)) return base::Err{source::CaptureError::monitor_not_found()};
    auto device = create_capture_device(backend);
    if (!device) return base::Err{device.error()};
    auto size = backend.item_size(name);
    if (!size) return base::Err{item_error(size.error())};
    auto even = validate_capture_size(size->width, size->height);
    if (!even) return base::Err{even.error()};

    auto cs = std::make_unique<CaptureSession>();
    cs->device = *device;
    cs->slot = std::make_shared<FrameSlot>();
    // Set before create_session, because the callbacks read wake without taking the mutex.
    cs->slot->wake = std::move(wake);
    // The item size stays unrounded because take_frame compares it with each frame's content size;
    // with the even size, an odd monitor would look resized on every frame.
    cs->item_width = static_cast<std::uint32_t>(size->width);
    cs->item_height = static_cast<std::uint32_t>(size->height);
    cs->frame_width = even->first;
    cs->frame_height = even->second;
    // The callbacks hold the slot weakly, so one that runs after the CaptureSession is gone finds
    // nothing and returns.
    std::weak_ptr<FrameSlot> weak = cs->slot;
    platform::capture::SessionCallbacks cb;
    cb.frame_arrived = [weak](platform::capture::Frame f) {
        auto slot = weak.lock();
        if (!slot) return;
        std::optional<platform::capture::Frame> old;
        {
            // The lock covers just the swap. wake is called after it is released, so a wake that
            // takes the frame at once does not deadlock.
            std::lock_guard lock(slot->mutex);
            old = std::exchange(slot->latest, std::move(f));
        }
        old.reset();  // an older frame nobody took is dropped outside the lock
        if (slot->wake) slot->wake();
    };
    cb.closed = [weak] {
        auto slot = weak.lock();
        if (!slot) return;
        slot->closed = true;
        if (slot->wake) slot->wake();
    };
    auto session = backend.create_session(cs->device, name, std::move(cb));
    if (!session) return base::Err{item_error(session.error())};
    cs->session = std::move(*session);
    // The result is ignored on purpose of the flow: if the cursor cannot be excluded, the session
    // is still built, with the cursor in the picture.
    if (exclude_cursor) set_cursor_capture(*cs, false);
    if (auto s = cs->session->prepare(); !s) {
        close_capture_session(*cs);
        return base::Err{source::CaptureError::session(s.error())};
    }
    return cs;
}

base::Status<source::CaptureError> start_capture_session(CaptureSession& s) {
    if (s.started) return base::ok;
    if (s.closed || !s.session) return base::Err{source::CaptureError::closed()};
    if (auto r = s.session->start(); !r) return base::Err{source::CaptureError::session(r.error())};
    // Set only on success, so a failed start can be tried again.
    s.started = true;
    return base::ok;
}

bool set_cursor_capture(CaptureSession& s, bool enabled) {
    // False means nothing changed: the value is already set, an earlier refusal is remembered, or
    // there is no session.
    if (enabled == s.cursor_capture || s.cursor_toggle_unsupported || !s.session) return false;
    if (auto r = s.session->set_cursor_capture(enabled); !r) {
        base::log_event(base::LogLevel::info, "ryn_capture::wgc",
                  fmt::format("imleç videodan ayrılamıyor (X sunucusu desteklemiyor): {}", r.error()));
        s.cursor_toggle_unsupported = true;
        return false;
    }
    s.cursor_capture = enabled;
    return true;
}

// Safe to repeat, as the destructor calls it again after an explicit close. The session is closed
// before the slot is emptied, and released before the device it was created on. The slot object
// stays, because take_frame reads it without a null check.
void close_capture_session(CaptureSession& s) {
    if (s.closed) return;
    s.closed = true;
    if (s.session) s.session->close();
    if (s.slot) s.slot->take();
    s.session.reset();
    s.device.reset();
}

}  // namespace ryn::media::capture
