/*
 * Runs at most one open-file dialog at a time in the process and turns its outcome into a path
 * list or a command error. start_pick_files claims a process-wide flag on the caller's thread and
 * posts the dialog to the desktop loop. pick_files wraps that call in a promise and blocks until
 * the answer comes or the posted task is dropped.
 */
#include "app/shell/file_picker.hpp"

#include <atomic>
#include <future>
#include <memory>

#include "logs/text_log.hpp"

namespace ryn::app::shell {

namespace {

std::atomic<bool> g_dialog_open{false};

wire::CommandError picker_error(const char* kind, const char* message) { return wire::CommandError{kind, message}; }

const char* const kTooMany =
    "Tek seferde çok fazla dosya seçildi. Daha az dosya seçin ya da dosyaları birkaç seferde gönderin.";

// Clears the flag however the dialog ends, a fault included.
struct FlagRelease {
    ~FlagRelease() { g_dialog_open.store(false); }
};

}  // namespace

void start_pick_files(platform::desktop::DesktopShell& shell, std::function<void(PickedFiles)> done, const OpenFilesDialog& dialog) {
    // The exchange tests and claims the flag in one step, so of two callers racing here just one
    // sees false and goes on.
    if (g_dialog_open.exchange(true)) {
        done(base::Err{picker_error("busy", "Dosya seçme penceresi zaten açık.")});
        return;
    }
    platform::desktop::DesktopShell* shell_ptr = &shell;
    // Clears the flag also when the loop drops the task without running it.
    auto release = std::make_shared<FlagRelease>();
    shell.post([release, shell_ptr, dialog, done = std::move(done)]() mutable {
        platform::desktop::OpenFilesOutcome outcome = dialog ? dialog(shell_ptr->native_main_window(), kPickerTitle)
                                                   : shell_ptr->open_files_dialog(kPickerTitle);
        release.reset();
        if (outcome.failed) {
            logs::log_line(logs::kAppLog, "dosya seçme penceresi açılamadı (" + outcome.error + ")");
            done(base::Err{picker_error("dialog", kPickerFailed)});
        } else if (outcome.paths.size() > kMaxPickedFiles) {
            done(base::Err{picker_error("invalid", kTooMany)});
        } else {
            done(std::move(outcome.paths));
        }
    });
}

PickedFiles pick_files(platform::desktop::DesktopShell& shell, const OpenFilesDialog& dialog) {
    auto promise = std::make_shared<std::promise<PickedFiles>>();
    std::future<PickedFiles> answer = promise->get_future();
    // The promise is broken (no answer) when the loop drops the dialog task.
    struct Answer {
        std::shared_ptr<std::promise<PickedFiles>> promise;
        void operator()(PickedFiles r) {
            promise->set_value(std::move(r));
            promise.reset();
        }
    };
    start_pick_files(shell, Answer{promise}, dialog);
    // This function must not keep its own reference: if the loop drops the task, the promise has
    // to die with it, or get() would wait forever.
    promise.reset();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return base::Err{picker_error("dialog", kPickerFailed)};
    }
}

}  // namespace ryn::app::shell
