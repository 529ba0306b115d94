#pragma once
// Where the program keeps its files: the data folder $XDG_DATA_HOME/T-VANO (default
// ~/.local/share/T-VANO) and its "logs" folder. Start-up records both once; before that, and in
// code that runs without start-up (the status report, the crash handlers), the folder is derived
// from the environment.

#include <filesystem>
#include <optional>

namespace ryn::logs {

inline constexpr const char* kAppFolderName = "T-VANO";

// The data folder named by the environment, or nothing when neither XDG_DATA_HOME (absolute)
// nor HOME (non-empty) names a base. Does not create anything.
std::optional<std::filesystem::path> app_data_dir_from_env();

// Set once by start-up; a second call keeps the first value. Safe to read from any thread.
void record_data_dir(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> recorded_data_dir();
std::optional<std::filesystem::path> recorded_logs_dir();

// The recorded data folder, else the environment's.
std::optional<std::filesystem::path> current_data_dir();
// The recorded logs folder, else "logs" under the environment's data folder.
std::optional<std::filesystem::path> current_logs_dir();

}  // namespace ryn::logs
