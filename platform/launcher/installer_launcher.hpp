#pragma once
// Starting the update installer with administrator rights. An unprivileged relauncher process
// runs pkexec on a small root helper; the helper copies the package into a root-owned folder,
// checks its digest and signature again on that copy, says "started" once it is authorised and
// the copy is good, installs the package non-interactively, and the relauncher then starts the
// program again as the user. `launch` returns when the helper has said "started" (so a slow
// password prompt is never taken for a running installer) or when the start failed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace ryn::platform::launcher {

struct InstallRequest {
    std::filesystem::path package;
    std::string version;
    std::uint64_t size = 0;
    std::string sha256_hex;        // lower case
    std::string signature_base64;  // the publisher's signature over version, size and digest
    std::int64_t started_at = 0;   // the install marker's time, recorded by the privileged side
};

// How a started installer ended.
struct InstallerEnd {
    std::optional<std::int32_t> exit_code;  // none: it ended but its exit code is unknown
};

// The running installer as the updater watches it.
class InstallerProcess {
public:
    virtual ~InstallerProcess() = default;
    // Without waiting: nothing while it runs, its end once it has ended.
    virtual std::optional<InstallerEnd> poll() = 0;
    // The installer ended while the program keeps running: the program is not started again.
    virtual void keep_program() = 0;
};

struct LaunchFailure {
    enum Kind { Declined, Failed } kind = Failed;
    std::string text;  // for the log
};

class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // Blocks until the installer runs or its start failed. The process may be null when the
    // installer runs but cannot be watched.
    virtual base::Result<std::unique_ptr<InstallerProcess>, LaunchFailure> launch(const InstallRequest& request) = 0;
};

// Where the real launcher finds its programs.
struct LauncherPaths {
    std::filesystem::path relauncher;   // the unprivileged relauncher
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path root_helper = "/usr/libexec/t-vano/t-vano-kurulum";
    std::filesystem::path program;      // started again as the user after the installation
};

// The paths of the installed package: its relauncher and root helper in /usr/libexec/t-vano, the
// running executable as the program to start again.
LauncherPaths installed_launcher_paths();

std::shared_ptr<InstallerLauncher> make_pkexec_launcher(LauncherPaths paths);

}  // namespace ryn::platform::launcher
