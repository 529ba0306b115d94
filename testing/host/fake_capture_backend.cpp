/*
 * Plays a screen capture system from state the test sets. A started session runs a thread that
 * looks up its monitor by name on each pass, draws a picture of that size and hands it to the
 * callback, so a resize or removal reaches sessions already running. The backend's mutex guards
 * the script, and each session has its own mutex for stopping. Sessions hold the backend by shared
 * pointer, so it outlives their threads.
 */
#include "testing/host/fake_capture_backend.hpp"

namespace ryn::testing {

namespace {
class FakeDevice final : public platform::capture::Device {
public:
    // The fault flags are shared with the backend, so a test can mark a device removed after it
    // was created.
    explicit FakeDevice(std::shared_ptr<platform::capture::DeviceFaults> f) : faults_(std::move(f)) {}
    std::optional<std::string> removed_reason() const override {
        if (faults_->removed) return std::string("aygıt kaldırıldı");
        return std::nullopt;
    }
    std::optional<platform::capture::AdapterInfo> adapter() const override { return platform::capture::AdapterInfo{0x10DE, 7}; }

private:
    std::shared_ptr<platform::capture::DeviceFaults> faults_;
};
}  // namespace

class FakeSession final : public platform::capture::Session {
public:
    FakeSession(std::shared_ptr<FakeBackend> b, std::string name, platform::capture::SessionCallbacks cb)
        : backend_(std::move(b)), name_(std::move(name)), cb_(std::move(cb)) {
        backend_->sessions_open++;
    }
    ~FakeSession() override {
        // The thread uses this object's members, so it has to be joined before they are destroyed.
        close();
        backend_->sessions_open--;
    }
    base::Status<std::string> start() override {
        // A second start() while the thread is still joinable changes nothing and is not counted
        // again.
        if (!thread_.joinable()) {
            backend_->sessions_reading++;
            thread_ = std::thread([this] { run(); });
        }
        return base::ok;
    }
    base::Status<std::string> set_cursor_capture(bool) override {
        if (backend_->cursor_toggle_fails) return base::Err{std::string("desteklenmiyor")};
        backend_->cursor_changes++;
        return base::ok;
    }
    // Can be called repeatedly: only the call that joins the thread lowers sessions_reading. It
    // waits for a running callback to return, so it must not be called from one, as the thread
    // would then join itself.
    void close() override {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the thread's
            // check of stop_ and its wait.
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
            backend_->sessions_reading--;
        }
    }

private:
    void run() {
        std::uint64_t n = 0;
        for (;;) {
            std::chrono::milliseconds period;
            std::optional<platform::capture::MonitorEntry> mon;
            {
                // The period and monitor are copied out and the lock released before any callback
                // runs, so a callback may call back into the backend.
                std::lock_guard l(backend_->mutex);
                period = backend_->frame_period;
                for (auto& m : backend_->monitors_) {
                    if (m.name == name_) mon = m;
                }
            }
            // The thread ends by itself here, but it still counts in sessions_reading until
            // close() joins it.
            if (!mon) {
                if (cb_.closed) cb_.closed();
                return;
            }
            if (period.count() > 0 && mon->width > 0 && mon->height > 0) {
                auto t = std::make_shared<platform::capture::Texture>();
                t->width = mon->width;
                t->height = mon->height;
                // Four bytes a pixel without row padding: 320x240 gives a stride of 1280 and
                // 307200 bytes.
                t->stride = mon->width * 4;
                t->pixels.resize(static_cast<std::size_t>(t->stride) * t->height);
                FakeBackend::draw(*t, ++n, backend_->noise);
                backend_->frames_delivered++;
                if (cb_.frame_arrived) cb_.frame_arrived(platform::capture::Frame{t, mon->width, mon->height});
            }
            std::unique_lock l(m_);
            // With a period of 0 the loop still wakes every 10 ms, to notice a removed monitor.
            // The wait starts after the callback returns, so a slow callback lengthens the gap
            // between frames.
            if (cv_.wait_for(l, period.count() > 0 ? period : std::chrono::milliseconds(10), [&] { return stop_; })) return;
        }
    }

    std::shared_ptr<FakeBackend> backend_;
    std::string name_;
    platform::capture::SessionCallbacks cb_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};

FakeBackend::FakeBackend() { monitors_.push_back(platform::capture::MonitorEntry{"FAKE-1", 0, 0, 320, 240, true}); }
FakeBackend::~FakeBackend() = default;

void FakeBackend::draw(platform::capture::Texture& t, std::uint64_t n, bool noise) {
    if (noise) {
        // The odd multiplier and n + 1 keep the seed of frame 0 from being zero, a state these
        // shifts would never leave. The same n gives the same pixels.
        std::uint64_t x = 0x9E3779B97F4A7C15ull * (n + 1);
        for (auto& b : t.pixels) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x);
        }
        return;
    }
    for (std::uint32_t y = 0; y < t.height; ++y) {
        for (std::uint32_t x = 0; x < t.width; ++x) {
            std::uint8_t* p = &t.pixels[static_cast<std::size_t>(y) * t.stride + x * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, t.width));
            p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, t.height));
            // Stripes 16 pixels wide that move 4 pixels left per frame and repeat after 8. In
            // frame 1, x = 11 gives 15 / 16 = 0 and so 30, while x = 12 gives 16 / 16 = 1 and so
            // 220.
            p[2] = static_cast<std::uint8_t>(((x + n * 4) / 16) % 2 ? 220 : 30);
            p[3] = 0;
        }
    }
}

base::Status<std::string> FakeBackend::is_capture_supported() {
    std::lock_guard l(mutex);
    if (unsupported) return base::Err{*unsupported};
    return base::ok;
}

std::vector<platform::capture::MonitorEntry> FakeBackend::enumerate_monitors() {
    std::lock_guard l(mutex);
    return monitors_;
}

// The flag for the requested kind is read at each call, so changing it affects later devices, not
// those already made.
base::Result<std::shared_ptr<platform::capture::Device>, std::string> FakeBackend::create_device(bool hardware) {
    if (hardware ? faults->fail_hardware.load() : faults->fail_software.load()) {
        return base::Err{std::string(hardware ? "donanım aygıtı yok" : "yazılım aygıtı yok")};
    }
    return std::shared_ptr<platform::capture::Device>(std::make_shared<FakeDevice>(faults));
}

base::Result<platform::capture::ItemSize, platform::capture::ItemError> FakeBackend::item_size(const std::string& monitor) {
    std::lock_guard l(mutex);
    if (unsupported) return base::Err{platform::capture::ItemError{platform::capture::ItemError::Kind::unsupported, *unsupported}};
    for (auto& m : monitors_) {
        if (m.name == monitor) return platform::capture::ItemSize{static_cast<std::int32_t>(m.width), static_cast<std::int32_t>(m.height)};
    }
    return base::Err{platform::capture::ItemError{platform::capture::ItemError::Kind::session, "monitör artık yok"}};
}

// Neither the device nor the monitor name is checked: a session for an unknown monitor is created
// and reports closed once started. The backend must be owned by a shared_ptr, or
// shared_from_this() throws.
base::Result<std::unique_ptr<platform::capture::Session>, platform::capture::ItemError> FakeBackend::create_session(std::shared_ptr<platform::capture::Device>, const std::string& monitor,
                                                                        platform::capture::SessionCallbacks callbacks) {
    std::function<void()> hook;
    {
        std::lock_guard l(mutex);
        if (session_error) return base::Err{platform::capture::ItemError{platform::capture::ItemError::Kind::session, *session_error}};
        // Copied under the lock and run after it, so the hook can itself change the monitors
        // without deadlocking.
        hook = on_create_session;
    }
    if (hook) hook();
    sessions_created++;
    return std::unique_ptr<platform::capture::Session>(std::make_unique<FakeSession>(shared_from_this(), monitor, std::move(callbacks)));
}

void FakeBackend::set_monitors(std::vector<platform::capture::MonitorEntry> monitors) {
    std::lock_guard l(mutex);
    monitors_ = std::move(monitors);
}

void FakeBackend::remove_monitor(const std::string& name) {
    std::lock_guard l(mutex);
    std::erase_if(monitors_, [&](const platform::capture::MonitorEntry& m) { return m.name == name; });
}

}  // namespace ryn::testing
