#pragma once
// A child process a test starts must not outlive the test, however the test ends: a crash, an
// abort, a kill at the time limit or a forked child that never runs its destructors. Called in the
// child between fork and exec, this asks the kernel to send `sig` to the child once the thread
// that forked it ends, and ends the child at once when that parent is already gone.
//
// The request is tied to the forking thread, not the whole process: fork from a thread that lives
// as long as the child should (the test's own thread does).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace ryn::testing {

// Only async-signal-safe calls: usable in a child forked from a process with threads.
inline void end_with_parent(pid_t parent, int sig = SIGKILL) {
    if (::prctl(PR_SET_PDEATHSIG, sig) != 0 || ::getppid() != parent) ::_exit(126);
}

}  // namespace ryn::testing
