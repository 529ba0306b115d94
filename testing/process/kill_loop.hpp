#pragma once
// Runs `work` in a forked child until the parent kills it with SIGKILL after a random delay, a
// number of times. Each round's `check` runs in the parent after the child is gone. The delay is
// counted from the moment the child calls `ready` (a slow start-up, as under a sanitizer on a loaded
// machine, would otherwise let every kill land before the work has begun).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "testing/process/ends_with_parent.hpp"

namespace ryn::testing {

inline void kill_loop(int rounds, int max_delay_ms,
                      const std::function<void(const std::function<void()>& ready)>& work,
                      const std::function<void(int round)>& check) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay(1, max_delay_ms);
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            end_with_parent(parent);
            ::close(fds[0]);
            bool told = false;
            work([&] {
                if (told) return;
                told = true;
                const char byte = 1;
                (void)!::write(fds[1], &byte, 1);
                ::close(fds[1]);
            });
            ::_exit(0);
        }
        ::close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 30000);
        ::close(fds[0]);
        if (ready > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_GT(ready, 0) << "the child never started its work";
        check(round);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace ryn::testing
