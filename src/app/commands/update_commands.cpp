/*
 * Checks for updates, serves the release notes and starts the installer, answering with JSON text
 * or a command error. The three coroutines hand their work to on_blocking, which runs it on the
 * blocking executor and turns an exception into a logged internal error. Installing goes further:
 * begin_update_install launches the installer and records it, then a detached watch takes over the
 * process while the reply is already on its way. The process handle travels from the job to the
 * watch through a shared slot, filled before the reply becomes text.
 */
#include "app/commands/update_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "logs/text_log.hpp"
#include "app/shell/update_view.hpp"
#include "updater/installer_watch.hpp"
#include "updater/release_notes.hpp"
#include "updater/update_check.hpp"
#include "base/blocking_work.hpp"
#include "base/task_fault.hpp"

namespace ryn::app::commands {

namespace {

constexpr const char* kInternalMessage = "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin.";

// The cause is written to the log; the page sees just the fixed message.
wire::CommandError internal_error(const std::string& what) {
    logs::log_line(logs::kAppLog, "iç hata: " + what);
    return wire::CommandError{"internal", kInternalMessage};
}

// Runs `work` on the blocking executor and resumes here; an exception becomes the internal error.
template <class F>
asio::awaitable<UpdateAnswer> on_blocking(asio::any_io_executor blocking, F work) {
    std::string failure;
    try {
        // Named first: g++ 12 destroys a coroutine built inside the co_await expression twice.
        auto on_pool = base::run_blocking(std::move(blocking), std::move(work));
        co_return co_await std::move(on_pool);
    } catch (const std::exception& e) {
        // Copied because the exception and its text are gone once the handler ends.
        failure = e.what();
    } catch (...) {
        failure = "bilinmeyen hata";
    }
    co_return internal_error(failure);
}

}  // namespace

// Must run where blocking is allowed. A missing updater or a refused launch returns before the
// audit insert, so the row stands for an installer that did start.
base::Result<InstallStarted, wire::CommandError> begin_update_install(shell::AppState& state, bool force) {
    if (!state.updater) return base::Err{wire::CommandError{"update_not_ready", updater::kNotReadyText}};
    const bool active = shell::session_active(state);
    // Read once before the launch, so the installer, the resume_share field and the message agree
    // on whether sharing comes back.
    const bool sharing = state.hosting && state.hosting->running_or_starting();
    auto launched = updater::launch_update_installer(*state.updater, active, force, sharing);
    if (!launched) return base::Err{std::move(launched).error()};
    // Going from 1.4.0 to 1.5.0 gives "1.4.0 → 1.5.0"; an active session adds the note that the
    // connection was cut.
    std::string detail = state.updater->current_version + " \u2192 " + launched->version;
    if (active) detail += " \u00b7 açık bağlantı kesildi";
    audit_insert(*state.audit, audit::AuditRowInput{"guncelleme_basladi", "uygulama", std::nullopt, std::nullopt, detail});
    InstallStarted out;
    out.version = launched->version;
    out.resume_share = sharing;
    out.message = "T-VANO " + launched->version +
                  (sharing ? " kuruluyor. Uygulama kapanıp kendiliğinden yeniden açılacak; paylaşım da yeniden açılacak."
                           : " kuruluyor. Uygulama kapanıp kendiliğinden yeniden açılacak.");
    // Ownership passes to the caller, which has to keep the process for the watch; the JSON answer
    // leaves it out.
    out.process = std::move(launched->process);
    return out;
}

std::string write_install_started_json(const InstallStarted& s) {
    nlohmann::ordered_json j;
    j["version"] = s.version;
    j["resume_share"] = s.resume_share;
    j["message"] = s.message;
    // Compact output. The replace handler puts the Unicode replacement character in place of
    // invalid UTF-8, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<UpdateAnswer> update_check_command(std::shared_ptr<shell::AppState> state,
                                                                                  bool download,
                                                                                  asio::any_io_executor blocking) {
    auto work = [state, download]() -> UpdateAnswer {
        // The throw is caught in on_blocking and reaches the page as the internal error.
        if (!state->updater) throw std::runtime_error("güncelleme yapılandırması yok");
        const updater::UpdaterConfig& config = *state->updater;
        if (download) return updater::write_update_check_reply_json(updater::check_and_download_update(config));
        // An empty reply from the background check is answered with the busy reply, so the page
        // gets an answer in that case too.
        auto reply = updater::background_update_check(config, false);
        return updater::write_update_check_reply_json(reply ? *reply : updater::update_check_busy_reply(config));
    };
    auto run = on_blocking(std::move(blocking), std::move(work));
    co_return co_await std::move(run);
}

asio::awaitable<UpdateAnswer> update_notes_command(std::shared_ptr<shell::AppState> state,
                                                                                  asio::any_io_executor blocking) {
    auto work = [state]() -> UpdateAnswer {
        if (!state->updater) throw std::runtime_error("güncelleme yapılandırması yok");
        return updater::update_notes_json(*state->updater);
    };
    auto run = on_blocking(std::move(blocking), std::move(work));
    co_return co_await std::move(run);
}

asio::awaitable<UpdateAnswer> update_install_command(
    std::shared_ptr<shell::AppState> state, bool force, asio::any_io_executor blocking, std::function<void()> request_exit) {
    // The installer handed from the blocking job to the watch.
    auto process = std::make_shared<std::unique_ptr<platform::launcher::InstallerProcess>>();
    auto work = [state, force, process]() -> UpdateAnswer {
        auto started = begin_update_install(*state, force);
        // On a refusal the slot stays empty and the reply holds an error, which keeps the watch
        // below from starting.
        if (!started) return std::move(started).error();
        *process = std::move(started->process);
        return write_install_started_json(*started);
    };
    // The executor is copied here, not moved, because the watch is spawned on it further down.
    auto run = on_blocking(blocking, std::move(work));
    auto reply = co_await std::move(run);
    // Text in the reply means the launch succeeded, so the slot is filled and state->updater was
    // found to be set; the watch relies on both.
    if (std::holds_alternative<std::string>(reply)) {
        // The watch decides within 2.5 s; nobody waits for it. It holds what it uses.
        auto watch = [](std::shared_ptr<shell::AppState> app, std::shared_ptr<std::unique_ptr<platform::launcher::InstallerProcess>> installer,
                        std::function<void()> exit) -> asio::awaitable<void> {
            // The watch gets what it needs as parameters, which live in the coroutine frame.
            // Lambda captures would be destroyed with the closure at the end of this block, while
            // the watch may still be running.
            updater::WatchHooks hooks{[app, exit] {
                                          // Set before the exit request, so code that runs because
                                          // of the request already sees the flag.
                                          app->exiting.store(true);
                                          if (exit) exit();
                                      },
                                      audit::update_failure_recorder(app->audit)};
            // A plain call without co_await, so it occupies its thread until it returns; this is
            // why the task is spawned on the blocking executor.
            updater::watch_installer(*app->updater, std::move(*installer), hooks);
            co_return;
        };
        auto task = watch(state, process, std::move(request_exit));
        // Spawned without waiting, so the reply returns at once; report_task_faults is the
        // completion handler and receives an exception that escapes the watch.
        asio::co_spawn(blocking, std::move(task), base::report_task_faults());
    }
    co_return reply;
}

}  // namespace ryn::app::commands
