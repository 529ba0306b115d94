#pragma once
// What start-up does with the record an update installer leaves behind ("kurulum.json" in the
// updates folder): whether sharing was on and must come back, or whether the install evidently
// failed. The record is always deleted. Resuming runs later as a task, 2 s after start-up.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "app/shell/app_state.hpp"

namespace ryn::app {

struct InstallMarker {
    std::string from;
    std::string to;
    std::int64_t started_at = 0;
    bool resume_share = false;
};

struct UpdateStartup {
    bool resume = false;  // sharing was on when this version was installed a moment ago
    bool failed = false;  // a newer version was being installed and we still run the old one
};

// major.minor.patch of a version text ("v1.4.0", "1.4.0-beta"), or nothing.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);
std::optional<InstallMarker> parse_install_marker(std::string_view bytes);
UpdateStartup judge_install_marker(const std::optional<InstallMarker>& marker, std::string_view running_version,
                                   std::int64_t now_seconds);

// Reads (at most 4096 bytes, no links) and deletes the marker, logs and audits a failed install.
UpdateStartup take_install_marker(const std::filesystem::path& data_dir, AuditLog& audit, std::int64_t now_seconds);

// After `delay`, starts sharing; success and failure are logged, audited or told to the page.
// Nothing happens once the application is exiting; the returned function cancels the wait.
std::function<void()> start_resume_after_update(asio::io_context& runtime, std::shared_ptr<AppState> state,
                               std::function<void(const std::string& tip, const std::string& message)> notify,
                               std::chrono::milliseconds delay = std::chrono::seconds(2));

}  // namespace ryn::app
