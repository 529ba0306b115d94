#pragma once
// Runs `work` in a forked child until the parent kills it with SIGKILL after a random delay, a
// number of times. Each round's `check` runs in the parent after the child is gone.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace ryn::testing {

inline void kill_loop(int rounds, int max_delay_ms, const std::function<void()>& work,
                      const std::function<void(int round)>& check) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay(1, max_delay_ms);
    for (int round = 0; round < rounds; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            work();
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        check(round);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace ryn::testing
