#include "app/shell/exit_sequence.hpp"

#include <pthread.h>

#include <condition_variable>
#include <filesystem>

#include "app/crash/fault_hook.hpp"
#include "app/crash/fault_state.hpp"
#include "logs/data_folder.hpp"
#include "logs/text_log.hpp"

namespace ryn::app::shell {

namespace {

// Joins the input worker on the exit thread "ryn-kapanis"; true when it ended within the bound.
bool join_input_worker(std::thread worker, std::chrono::milliseconds bound) {
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    std::thread exit_thread;
    try {
        exit_thread = std::thread([signal, worker = std::move(worker)]() mutable {
            pthread_setname_np(pthread_self(), "ryn-kapanis");
            if (worker.joinable()) worker.join();
            std::lock_guard lock(signal->m);
            signal->done = true;
            signal->cv.notify_all();
        });
    } catch (...) {
        return false;
    }
    std::unique_lock lock(signal->m);
    const bool ended = signal->cv.wait_for(lock, bound, [&] { return signal->done; });
    lock.unlock();
    if (ended) {
        exit_thread.join();
    } else {
        exit_thread.detach();  // abandoned with the worker; the process ends without them
    }
    return ended;
}

}  // namespace

void on_exit(AppState* state, ExitOptions options) {
    if (state == nullptr) return;
    state->exiting.store(true);
    state->viewer->close_active_viewer();
    state->hosting->cancel_pending_consent();

    hosting::RunningSharing sharing;
    std::function<void()> release_lock;
    const auto taken = state->hosting->take_running_sharing(sharing, release_lock);
    bool ran = false;
    if (taken == hosting::HostingControl::Take::Taken) {
        ran = true;
        if (sharing.stop_host) sharing.stop_host();
        if (sharing.cancel_tasks) sharing.cancel_tasks();
        if (sharing.send_event_stop) sharing.send_event_stop();
        if (sharing.request_host_stop) sharing.request_host_stop();
        // The worker is told to end before anyone waits for it.
        if (sharing.request_input_stop) sharing.request_input_stop();
        if (sharing.input_worker && sharing.input_worker->joinable()) {
            if (!join_input_worker(std::move(*sharing.input_worker), options.input_join_bound)) {
                logs::log_line(logs::kAppLog, "kapanışta girdi iş parçacığı zamanında bitmedi");
            }
        }
    }
    // Held remote input is released whatever state sharing is in: a busy hosting lock must not
    // leave a key pressed on this computer.
    const std::uint32_t released = crash::release_held_inputs_now();
    if (released > 0) {
        logs::log_line(logs::kAppLog, "kapanışta basılı kalan " + std::to_string(released) + " tuş/düğme son kez bırakıldı");
    }
    if (ran) {
        if (sharing.stop_capture) sharing.stop_capture();
        audit::audit_insert(*state->audit, audit::AuditRowInput{"host_durduruldu", "host", std::nullopt, std::nullopt,
                                                  std::string("uygulama kapatıldı")});
        sharing = hosting::RunningSharing{};
    }
    if (release_lock) release_lock();

    if (auto dir = logs::current_data_dir()) {
        std::error_code ec;
        std::filesystem::remove(*dir / crash::kCrashMarkerFile, ec);
    }
}

}  // namespace ryn::app::shell
