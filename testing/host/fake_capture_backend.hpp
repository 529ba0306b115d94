#pragma once
// A scripted capture backend for tests: monitors are set by the test, sessions deliver a
// generated picture at a steady rate on their own thread, and every step can be made to fail.

#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/capture/backend.hpp"

namespace ryn::testing {

class FakeBackend final : public platform::capture::Backend, public std::enable_shared_from_this<FakeBackend> {
public:
    FakeBackend();
    ~FakeBackend() override;

    base::Status<std::string> is_capture_supported() override;
    std::vector<platform::capture::MonitorEntry> enumerate_monitors() override;
    base::Result<std::shared_ptr<platform::capture::Device>, std::string> create_device(bool hardware) override;
    base::Result<platform::capture::ItemSize, platform::capture::ItemError> item_size(const std::string& monitor) override;
    base::Result<std::unique_ptr<platform::capture::Session>, platform::capture::ItemError> create_session(std::shared_ptr<platform::capture::Device> device, const std::string& monitor,
                                                               platform::capture::SessionCallbacks callbacks) override;

    // Script, changeable at any time.
    void set_monitors(std::vector<platform::capture::MonitorEntry> monitors);
    // Removes a monitor; its running sessions report closed.
    void remove_monitor(const std::string& name);
    std::mutex mutex;
    std::optional<std::string> unsupported;
    std::optional<std::string> session_error;    // create_session fails with this (Session kind)
    std::function<void()> on_create_session;      // runs in create_session, outside the lock
    std::chrono::milliseconds frame_period{10};  // 0: sessions deliver no frames
    std::atomic<std::uint32_t> sessions_created{0};
    std::atomic<int> sessions_open{0};     // created and not yet destroyed
    std::atomic<int> sessions_reading{0};  // started and not yet closed
    std::atomic<std::uint32_t> cursor_changes{0};
    std::atomic<bool> cursor_toggle_fails{false};
    std::shared_ptr<platform::capture::DeviceFaults> faults = std::make_shared<platform::capture::DeviceFaults>();
    std::atomic<std::uint64_t> frames_delivered{0};
    std::atomic<bool> noise{false};  // pictures of random pixels (hard to compress)

    // Picture content: BGRX of the given size for frame number n.
    static void draw(platform::capture::Texture& t, std::uint64_t n, bool noise = false);

private:
    friend class FakeSession;
    std::vector<platform::capture::MonitorEntry> monitors_;
};

}  // namespace ryn::testing
