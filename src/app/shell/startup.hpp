#pragma once
// Start-up: the fixed sequence that turns a built window into a running application: data
// folder, device identity, audit database, the report of a crashed previous run, settings, the
// shared state. Problems the program can live with become notices, audit rows and log lines;
// three are fatal (no data folder, no device identity, no audit database at all).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/audit/audit_log.hpp"
#include "app/shell/app_state.hpp"
#include "platform/protect/protect.hpp"

namespace ryn::app::shell {

// What start-up reads from the machine; tests replace pieces to inject faults.
struct StartupEnv {
    std::optional<std::filesystem::path> data_dir;  // nothing: the data folder cannot be named
    std::shared_ptr<platform::protect::DataProtector> protector;
    std::function<std::int64_t()> now_seconds;
    std::optional<std::filesystem::path> downloads_dir;
    std::function<base::Result<std::unique_ptr<audit::AuditConnection>, std::string>(const std::string& path)> open_audit_file;
    std::function<base::Result<std::unique_ptr<audit::AuditConnection>, std::string>(bool with_schema)> open_audit_memory;

    // The real machine: data folder from the environment, the user's protector, the system clock.
    static StartupEnv from_system();
};

struct StartupFatal {
    std::string message;
    // The audit fatal shows its box before its log line; every other fatal logs first.
    bool box_then_log = false;
    std::string log_after_box;
};

using StartupOutcome = std::variant<std::shared_ptr<AppState>, StartupFatal>;

StartupOutcome setup_app(StartupEnv env);

// The user's Downloads folder from the XDG user-dirs file, else ~/Downloads, whether or not it
// exists yet; nothing only when HOME is unset or empty.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace ryn::app::shell
