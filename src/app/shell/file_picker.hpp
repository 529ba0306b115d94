#pragma once
// Choosing local files to send: the system's open-file dialog, owned by the main window, one at a
// time in the whole process. The caller (a command body on the asynchronous runtime) waits for
// the answer; the dialog itself runs on the desktop loop's thread.

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/file_dialog.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::shell {

inline constexpr std::size_t kMaxPickedFiles = 200;
inline constexpr const char* kPickerTitle = "Gönderilecek dosyaları seçin";
inline constexpr const char* kPickerFailed = "Dosya seçme penceresi açılamadı.";

// Empty: the desktop's own dialog (DesktopShell::open_files_dialog).
using OpenFilesDialog = std::function<platform::desktop::OpenFilesOutcome(void* owner, const std::string& title)>;
using PickedFiles = base::Result<std::vector<std::string>, wire::CommandError>;

// Opens the dialog on the desktop loop's thread and hands `done` the full paths chosen (empty when
// the user cancelled) or the command error there; while a dialog is open, `done` gets "busy" at
// once on the caller's thread. `done` is never called when the loop ends before the dialog ran.
void start_pick_files(platform::desktop::DesktopShell& shell, std::function<void(PickedFiles)> done,
                      const OpenFilesDialog& dialog = {});

// The same, waiting for the answer. Must not be called on the desktop loop's thread.
PickedFiles pick_files(platform::desktop::DesktopShell& shell, const OpenFilesDialog& dialog = {});

}  // namespace ryn::app::shell
