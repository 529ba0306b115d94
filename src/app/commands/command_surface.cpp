/*
 * Wires the dispatcher to the viewer, the blocking pool, the file picker and the shell, and takes
 * them down again in a fixed order. Calls pass straight through to the dispatcher. Stopping runs
 * the closing coroutines on the runtime while the calling thread waits, so the runtime must still
 * be running and the caller must not be a thread it depends on.
 */
#include "app/commands/command_surface.hpp"

#include <asio/co_spawn.hpp>

#include <chrono>
#include <future>

#include "app/commands/command_error_json.hpp"
#include "app/commands/hosting_install.hpp"
#include "app/commands/viewer_slot.hpp"
#include "app/hosting/hosting.hpp"
#include "base/task_fault.hpp"

namespace ryn::app::commands {

namespace {

asio::awaitable<void> shutdown_viewer(std::shared_ptr<viewer::ViewerState> viewer) { co_await viewer->shutdown(); }

asio::awaitable<void> end_sharing(std::shared_ptr<shell::AppState> state) {
    // A reference of its own keeps the control alive until the awaited shutdown has ended.
    std::shared_ptr<hosting::HostingControl> control = state->hosting;
    auto ending = control->shut_down();
    co_await std::move(ending);
}

// Runs `task` on the runtime and waits for its end at most `limit`.
void run_and_wait(const asio::any_io_executor& runtime, asio::awaitable<void> task, std::chrono::seconds limit) {
    // Shared with the completion handler, because after a timeout the task goes on and may still
    // set the promise once this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(runtime, std::move(task), [done, report = base::report_task_faults()](std::exception_ptr e) {
        report(e);
        done->set_value();
    });
    // Reaching the limit does not cancel the task; the wait just ends.
    finished.wait_for(limit);
}

}  // namespace

// The build order matters: the viewer state refers to the host, so the host comes first, and the
// dispatcher comes last because it takes the finished services. emit is copied into the host
// before it is moved into the services.
CommandSurface::CommandSurface(std::shared_ptr<shell::AppState> state, asio::any_io_executor runtime, EmitEvent emit,
                               std::function<void()> request_exit, FilePickerGate::Start start_pick)
    : state_(std::move(state)), runtime_(std::move(runtime)), picker_(std::make_shared<FilePickerGate>(std::move(start_pick))) {
    host_ = std::make_shared<AppViewerHost>(state_, emit, runtime_, blocking_.get_executor());
    viewer_ = std::make_shared<viewer::ViewerState>(*host_);
    state_->viewer = std::make_shared<ViewerSlot>(viewer_);
    CommandServices services;
    services.runtime = runtime_;
    services.blocking = blocking_.get_executor();
    services.viewer = viewer_;
    services.request_exit = std::move(request_exit);
    services.emit = std::move(emit);
    // An aliasing pointer: it points at the host's settings access but shares ownership of the
    // whole host, so the access cannot outlive its owner.
    services.known_hosts = std::shared_ptr<identity::SettingsAccess>(host_, &host_->settings());
    services.picker = picker_;
    dispatcher_ = std::make_unique<CommandDispatcher>(std::move(services));
}

CommandSurface::~CommandSurface() { stop(); }

bool CommandSurface::dispatch(const std::shared_ptr<shell::AppState>& state, const std::string& name, std::string args_json,
                              shell::CommandReply reply) {
    return dispatcher_->dispatch(state, name, std::move(args_json), std::move(reply));
}

// Runs once; the destructor's call after an explicit stop returns at once. The flag is a plain
// bool, so calls must not overlap.
void CommandSurface::stop() {
    if (stopped_) return;
    stopped_ = true;
    picker_->close();
    // A stop's own waits add up to about 12 s (engine, event and input threads, capture job).
    run_and_wait(runtime_, end_sharing(state_), std::chrono::seconds(20));
    run_and_wait(runtime_, shutdown_viewer(viewer_), std::chrono::seconds(5));
    // Comes last because the viewer's host hands work to this pool, and joining waits for the work
    // it still holds. Unlike the two waits above, which take at most 20 s and 5 s, it has no time
    // limit.
    blocking_.join();
}

std::string CommandSurface::write_error(const wire::CommandError& error) const {
    return write_command_error_json(error);
}

// The lambdas keep the raw shell pointer, so the shell must outlive the surface and whatever still
// holds its callbacks. Without a shell, events are dropped, exit does nothing and start_pick stays
// empty.
std::shared_ptr<shell::CommandTable> make_command_surface(const shell::ShellServices& services) {
    platform::desktop::DesktopShell* shell = services.shell;
    EmitEvent emit = [shell](std::string_view name, std::string payload) {
        if (shell == nullptr) return;
        // The posted job runs later on the shell's loop, so the name, which arrives as a view, is
        // copied into a string first.
        shell->post([shell, name = std::string(name), payload = std::move(payload)] { shell->emit_event(name, payload); });
    };
    FilePickerGate::Start start_pick;
    if (shell != nullptr) start_pick = [shell](std::function<void(shell::PickedFiles)> done) { shell::start_pick_files(*shell, std::move(done)); };
    if (shell != nullptr && services.state) {
        // Done before the surface is built, so hosting is already installed when the first command
        // can arrive.
        install_hosting_control(*services.state, services.runtime, hosting::make_shell_hosting_desktop(*shell));
    }
    return std::make_shared<CommandSurface>(
        services.state, services.runtime, std::move(emit),
        [shell] {
            if (shell != nullptr) shell->quit(0);
        },
        std::move(start_pick));
}

}  // namespace ryn::app::commands
