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

namespace ryn::app {

inline constexpr std::size_t kMaxPickedFiles = 200;
inline constexpr const char* kPickerTitle = "Gönderilecek dosyaları seçin";

using OpenFilesDialog = std::function<desktop::OpenFilesOutcome(void* owner, const std::string& title)>;

// The full paths chosen (empty when the user cancelled) or the command error. Must not be called
// on the desktop loop's thread.
Result<std::vector<std::string>, protocol::CommandError> pick_files(desktop::DesktopShell& shell,
                                                                   const OpenFilesDialog& dialog = desktop::run_open_files_dialog);

}  // namespace ryn::app
