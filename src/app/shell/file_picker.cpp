#include "app/shell/file_picker.hpp"

#include <atomic>
#include <future>
#include <memory>

#include "app/logs/text_log.hpp"

namespace ryn::app {

namespace {

std::atomic<bool> g_dialog_open{false};

protocol::CommandError picker_error(const char* kind, const char* message) { return protocol::CommandError{kind, message}; }

const char* const kTooMany =
    "Tek seferde çok fazla dosya seçildi. Daha az dosya seçin ya da dosyaları birkaç seferde gönderin.";
const char* const kDialogFailed = "Dosya seçme penceresi açılamadı.";

// Clears the flag however the dialog ends, a fault included.
struct FlagRelease {
    ~FlagRelease() { g_dialog_open.store(false); }
};

}  // namespace

Result<std::vector<std::string>, protocol::CommandError> pick_files(desktop::DesktopShell& shell,
                                                                   const OpenFilesDialog& dialog) {
    if (g_dialog_open.exchange(true)) return Err{picker_error("busy", "Dosya seçme penceresi zaten açık.")};
    using Answer = Result<std::vector<std::string>, protocol::CommandError>;
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    desktop::DesktopShell* shell_ptr = &shell;
    shell.post([promise, shell_ptr, dialog]() mutable {
        FlagRelease release;
        desktop::OpenFilesOutcome outcome = dialog(shell_ptr->native_main_window(), kPickerTitle);
        if (outcome.failed) {
            log_line(kAppLog, "dosya seçme penceresi açılamadı (" + outcome.error + ")");
            promise->set_value(Err{picker_error("dialog", kDialogFailed)});
        } else if (outcome.paths.size() > kMaxPickedFiles) {
            promise->set_value(Err{picker_error("invalid", kTooMany)});
        } else {
            promise->set_value(std::move(outcome.paths));
        }
        promise.reset();
    });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The dialog task was dropped without an answer.
        return Err{picker_error("dialog", kDialogFailed)};
    }
}

}  // namespace ryn::app
