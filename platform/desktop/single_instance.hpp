#pragma once
// One running copy of the program per user. The first launch holds an flock on
// "<folder>/instance.lock" and listens on the Unix socket "<folder>/instance.sock" beside it; a
// later launch finds the lock taken, sends its arguments and working folder over the socket and
// ends, told by the instance which display its window is on. The folder is $XDG_RUNTIME_DIR/T-VANO,
// or /tmp/T-VANO-<uid> when XDG_RUNTIME_DIR is unset; it must be a real folder of this user with
// mode 0700, so no other user can plant a socket or a lock there. The instance removes the lock,
// the socket and the folder when it ends.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ryn::platform::desktop {

struct ForwardedLaunch {
    std::vector<std::string> args;
    std::string working_dir;
};

// The folder for the lock and socket, created 0700 when missing; nothing (and an error text)
// when it exists but is not a private folder of this user, or XDG_RUNTIME_DIR names no folder.
std::optional<std::filesystem::path> instance_folder(std::string& error);

class InstanceGuard {
public:
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Starts taking launches, answering each with `where` (the display its window is on);
    // `on_launch` runs on the guard's own thread.
    void listen(std::string where, std::function<void(ForwardedLaunch)> on_launch);

private:
    friend struct InstanceClaim;
    InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path folder);
    int lock_fd_;
    int listen_fd_;
    int wake_fd_[2] = {-1, -1};
    std::filesystem::path folder_;
    std::thread thread_;
};

struct InstanceClaim {
    std::unique_ptr<InstanceGuard> primary;  // set: this process is the one instance
    bool forwarded = false;                  // another instance runs and took our arguments
    std::string running_display;             // forwarded: the display it named (may be empty)
    std::string error;                       // neither: why

    static InstanceClaim claim(const std::filesystem::path& folder, const ForwardedLaunch& launch);
};

}  // namespace ryn::platform::desktop
