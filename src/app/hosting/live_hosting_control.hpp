#pragma once
// Hosting control itself (the live one, beside hosting_control.hpp's idle stand-in): the hosting
// lock with the slot of the running sharing, the start under that lock, the run's threads, channels
// and forwarding tasks, the bounded stop with its supervisors, and settings applied to a running
// host. The program reaches it through the shared state as the HostingControl of
// hosting_control.hpp (`commands::Call::hosting()` in the commands).

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/hosting/host_event_handler.hpp"
#include "app/hosting/hosting.hpp"
#include "app/hosting/hosting_control.hpp"
#include "host/input/input_worker.hpp"
#include "app/hosting/sharing_capture.hpp"
#include "app/hosting/sharing_settings.hpp"
#include "base/abortable_task.hpp"
#include "base/async_tools.hpp"
#include "base/awaitable_thread.hpp"
#include "base/blocking_work.hpp"
#include "files/host/transfer_registry.hpp"
#include "host/engine.hpp"
#include "host/input/input_notice.hpp"
#include "host/session/input_filter.hpp"

namespace ryn::app::hosting {

using host::input::kHeldInputAdvice;

// The waits of a stop (and of a failed start's clean-up).
struct StopLimits {
    std::chrono::milliseconds drain_step{30};
    int drain_checks = 10;
    std::chrono::milliseconds finish_queue{1000};
    std::chrono::milliseconds event_thread{3000};
    std::chrono::milliseconds input_thread{3000};
    std::chrono::milliseconds release{1000};
    std::chrono::milliseconds capture_stop{4000};
    std::chrono::milliseconds join_poll{15};
};

// What tests replace; the program keeps the defaults.
struct HostingOptions {
    CaptureStarter start_capture;  // the machine's capture job when empty
    // Where remote input is injected; must live for the rest of the process (held input is
    // released through it from any thread). XTest on $DISPLAY when null.
    platform::input::InputBackend* input_backend = nullptr;
    // Names of the machine's monitors in capture order; the capture job's list when empty.
    std::function<std::vector<std::optional<std::string>>()> monitor_names;
    // Last touches to the engine's configuration (clock, registration) before it starts.
    std::function<void(host::HostConfig&)> adjust_host_config;
    // Runs on the blocking pool (capture start and stop, held-input release, audit writes); a
    // thread of its own per job when empty.
    base::JobRunner run_blocking;
    std::function<void(const std::string&)> log;  // "uygulama.log" when empty
    StopLimits limits;
};

// One sharing run, as stopping takes it apart.
struct RunningHost {
    std::vector<std::shared_ptr<base::AbortableTask>> watchers;
    std::unique_ptr<host::HostHandle> host;
    std::shared_ptr<SharingCapture> capture;
    std::shared_ptr<HostingEventQueue> events_tx;
    std::shared_ptr<std::atomic<bool>> events_enabled;
    std::shared_ptr<host::input::InputCommandQueue> input_tx;
    std::shared_ptr<host::input::InputControl> input_control;
    std::optional<base::AwaitableThread> event_thread;
    std::optional<base::AwaitableThread> input_thread;
    std::uint32_t generation = 0;
};

class LiveHostingControl final : public HostingControl, public std::enable_shared_from_this<LiveHostingControl> {
public:
    explicit LiveHostingControl(HostingEnvironment environment, HostingOptions options = {});
    ~LiveHostingControl() override;

    // The shell's view.
    bool running_or_starting() override;
    bool session_or_consent_pending() override;
    bool session_open() override;
    void cancel_pending_consent() override;
    Take take_running_sharing(RunningSharing& out, std::function<void()>& release) override;
    void stop_sharing_from_tray() override;
    void start_sharing(std::function<void(std::optional<wire::CommandError>)> done) override;
    void announce_audit_state(const std::string& tip, const std::string& message) override;

    // The commands' view (each waits for the hosting lock where it changes the running sharing).
    bool installed() override { return true; }
    asio::awaitable<base::Result<HostState, wire::CommandError>> start() override;
    asio::awaitable<void> stop_sharing(std::optional<std::string> reason) override;
    HostState host_state() override;
    void publish_host_state() override;
    bool consent_respond(std::uint64_t request_id, bool approve) override;
    asio::awaitable<bool> disconnect_session(std::optional<std::uint64_t> session_id) override;
    asio::awaitable<void> apply_settings() override;
    asio::awaitable<SharingRestart> restart_if_running() override;
    std::optional<media::source::EncoderInfo> encoder_snapshot() override;
    // The program's end: under the hosting lock, a sharing still running is stopped, and from then
    // on nothing starts again.
    asio::awaitable<void> shut_down() override;

    const std::shared_ptr<Hosting>& hosting() const { return hosting_; }
    const asio::any_io_executor& runtime() const { return environment_.runtime; }

    asio::awaitable<base::AsyncMutex::Guard> lock() { return lock_.lock(); }
    // Only under the hosting lock.
    std::optional<RunningHost>& slot() { return slot_; }

    // Under the hosting lock: a start for a caller that holds it.
    asio::awaitable<base::Status<wire::CommandError>> check_and_start();
    // Under the hosting lock: true when remote input may still be held.
    asio::awaitable<bool> stop(std::optional<std::string> reason);

    // Supervisors: a fault of run `generation`'s event thread; its listener lost.
    asio::awaitable<void> stop_after_fault(std::uint32_t generation);
    asio::awaitable<void> watch_host_end(std::shared_ptr<base::WatchCell<bool>> listening,
                                         std::shared_ptr<host::HostShared> engine, std::uint32_t generation);
    void report_host_task_failure(std::uint32_t generation, const std::string& part);

    void log(const std::string& line);
    // "iç hata: {}" to the log; the internal command error.
    wire::CommandError internal_error(const std::string& failure);
    asio::any_io_executor blocking_executor();
    asio::awaitable<void> blocking(std::function<void()> work);
    // Runs `work` on the blocking pool; false when it did not end within `limit`.
    asio::awaitable<bool> blocking_for(std::function<void()> work, std::chrono::milliseconds limit);

private:
    // The pieces of one run that its starting phases hand on to each other.
    struct RunWiring {
        std::shared_ptr<std::atomic<bool>> capture_available = std::make_shared<std::atomic<bool>>(true);
        std::shared_ptr<host::session::InputStatusWatch> input_status =
            host::session::InputStatusWatch::create(host::session::InputState{true, ""});
        std::shared_ptr<host::input::InputBlockState> block;
        std::shared_ptr<host::session::InputSink> input_sink;
        std::shared_ptr<host::HostEventChannel> engine_events;
        std::shared_ptr<files::host::TransferRegistry> files;  // null: file sharing is off
        std::optional<std::string> share_notice;
    };
    // The engine's configuration and what the published state says of it.
    struct EngineStart {
        host::HostConfig config;
        bool rendezvous_on = false;
        bool pin_enabled = false;
    };

    // Starting, phase by phase (sharing_start.cpp); a failed phase leaves nothing of the run running.
    asio::awaitable<base::Result<RunningHost, wire::CommandError>> run_sharing(std::shared_ptr<SharingCapture> capture,
                                                                             SharingSettings settings);
    std::optional<std::string> monitor_name(std::uint32_t monitor_index);
    base::Status<wire::CommandError> start_input_worker(RunningHost& run, const RunWiring& wiring, std::uint32_t monitor_index);
    void open_engine_channels(RunningHost& run, RunWiring& wiring);
    // Without a usable folder file sharing is off and the run's notice says so.
    void open_share_folder(RunningHost& run, RunWiring& wiring, const SharingSettings& settings);
    EngineStart engine_config(const SharingSettings& settings, SharingCapture& capture, const RunWiring& wiring);
    asio::awaitable<base::Status<wire::CommandError>> start_engine(RunningHost& run, host::HostConfig config,
                                                                   bool file_sharing, const SharingSettings& settings);
    asio::awaitable<void> end_input_of_failed_run(RunningHost& run);
    asio::awaitable<base::Status<wire::CommandError>> start_event_thread(RunningHost& run, const RunWiring& wiring);
    void announce_running(const RunningHost& run, const RunWiring& wiring, const EngineStart& engine);

    // Stopping, phase by phase (sharing_stop.cpp).
    std::optional<std::uint64_t> refuse_waiting_consent();
    asio::awaitable<void> shut_engine(RunningHost& run, asio::steady_timer& timer);
    asio::awaitable<void> finish_event_thread(RunningHost& run, asio::steady_timer& timer);
    asio::awaitable<bool> finish_input_worker(RunningHost& run);
    void announce_stopped(std::optional<std::uint64_t> asked, const std::optional<std::string>& notice);
    asio::awaitable<void> stop_capture_job(std::shared_ptr<SharingCapture> capture);
    platform::input::InputBackend& input_backend();

    HostingEnvironment environment_;
    HostingOptions options_;
    std::shared_ptr<Hosting> hosting_;
    // The hosting lock: granted in request order, without blocking a thread; also tried at exit
    // without waiting. It belongs to no runtime, so hosting control may outlive the runtime its
    // tasks ran on.
    base::AsyncMutex lock_;
    std::optional<RunningHost> slot_;
    bool shut_down_ = false;  // under the hosting lock
    std::shared_ptr<asio::thread_pool> blocking_pool_;
};

// The "ryn-olay" thread's clean shut at the end of a run: the Finish message.
void request_event_finish(HostingEventQueue& events);

}  // namespace ryn::app::hosting
