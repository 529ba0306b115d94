#pragma once
// The privileged side of an installation, run by pkexec once the user is authorised: the package
// copied into a folder only root can write, its size, digest, signature and Debian fields checked
// again on that copy, the installation recorded for the program's next start, "started"
// reported, and the package installed without questions.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/disk_calls.hpp"
#include "updater/signature.hpp"

namespace ryn::updater {

struct RootInstallArgs {
    std::filesystem::path package;
    std::string version;
    std::string size;
    std::string sha256_hex;
    std::string signature_base64;
    std::string started_at;
    unsigned uid = 0;  // the user the installation was started for
};

struct RootInstallPaths {
    std::filesystem::path copy_folder = "/var/lib/t-vano/paket";
    std::filesystem::path record_folder = "/var/lib/t-vano/kurulum";
    // The copy's path is appended.
    std::vector<std::string> installer = {"/usr/bin/dpkg", "--force-confdef", "--force-confold", "-i"};
    const char* dpkg_deb = "/usr/bin/dpkg-deb";
    std::uint64_t package_limit = 262144000;
    // The system's calls when null (tests record the flushes and renames).
    const base::DiskCalls* disk = nullptr;
};

// Exit codes before "started": the arguments, the folders, the package, the copy, the checks.
inline constexpr int kRootBadArguments = 10;
inline constexpr int kRootFolder = 11;
inline constexpr int kRootPackage = 12;
inline constexpr int kRootCopy = 13;
inline constexpr int kRootChecks = 14;

// Reads "--paket P --surum V --boyut N --sha256 H --imza S --baslangic T"; false on anything else.
bool read_root_install_args(int argc, char** argv, RootInstallArgs& out);

// Runs the installation; "started" goes to `report_fd`. Returns the installer's exit code (a
// signal that ended the installer ends this process the same way), or one of the codes above.
int run_root_install(const RootInstallArgs& args, std::span<const SigningKey> keys, const RootInstallPaths& paths,
                     int report_fd);

}  // namespace ryn::updater
