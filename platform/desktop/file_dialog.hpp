#pragma once
// The system's open-file dialog for choosing files to send: several files, existing ones only,
// "Tüm dosyalar" as the one filter. Runs on the GTK loop's thread and returns when it closes.

#include <string>
#include <vector>

namespace ryn::platform::desktop {

struct OpenFilesOutcome {
    bool failed = false;             // the dialog could not be shown
    std::string error;               // why, when failed
    std::vector<std::string> paths;  // empty: cancelled
};

// `owner` is a GtkWindow* or null.
OpenFilesOutcome run_open_files_dialog(void* owner, const std::string& title);

}  // namespace ryn::platform::desktop
