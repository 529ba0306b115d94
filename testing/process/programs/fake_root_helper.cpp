// The root helper as the tests run it: the same installation steps, with its folders under
// RYN_TEST_ROOT, its trusted key from RYN_TEST_SIGNING_KEY and, instead of dpkg, a shell script
// from RYN_TEST_INSTALLER (for example "exit 3", "sleep 5" or "kill -9 $$").

#include <cstdlib>
#include <string>

#include "updater/root_install.hpp"

int main(int argc, char** argv) {
    using namespace ryn::updater;
    RootInstallArgs args;
    if (!read_root_install_args(argc, argv, args)) return kRootBadArguments;
    const char* uid = std::getenv("PKEXEC_UID");
    const char* root = std::getenv("RYN_TEST_ROOT");
    const char* key = std::getenv("RYN_TEST_SIGNING_KEY");
    const char* script = std::getenv("RYN_TEST_INSTALLER");
    if (!uid || !root || !key || !script) return kRootBadArguments;
    args.uid = static_cast<unsigned>(std::stoul(uid));
    auto keys = parse_signing_keys(key);
    if (!keys) return kRootBadArguments;
    RootInstallPaths paths;
    paths.copy_folder = std::string(root) + "/paket";
    paths.record_folder = std::string(root) + "/kurulum";
    paths.installer = {"/bin/sh", "-c", script, "kurulum"};
    return run_root_install(args, *keys, paths, 1);
}
