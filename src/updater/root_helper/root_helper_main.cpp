// t-vano-kurulum --paket P --surum V --boyut N --sha256 H --imza S --baslangic T
// Run by pkexec as root. Trusts nothing of its caller but the user id pkexec names: the keys,
// folders and installer are this build's own.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "updater/root_install.hpp"

int main(int argc, char** argv) {
    using namespace ryn::updater;
    if (::geteuid() != 0) return kRootBadArguments;
    RootInstallArgs args;
    if (!read_root_install_args(argc, argv, args)) return kRootBadArguments;
    const char* uid = std::getenv("PKEXEC_UID");
    if (uid == nullptr || *uid == '\0') return kRootBadArguments;
    try {
        args.uid = static_cast<unsigned>(std::stoul(uid));
    } catch (...) {
        return kRootBadArguments;
    }
    const auto keys = build_signing_keys();
    return run_root_install(args, keys, RootInstallPaths{}, 1);
}
