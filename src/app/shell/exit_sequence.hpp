#pragma once
// The ordered wind-down when the event loop ends: mark the application as exiting, close the
// viewer connection, cancel a waiting consent prompt, stop a running sharing without waiting for
// the hosting lock, release remote keys and buttons still held, delete the crash marker. Every
// wait is bounded.

#include <chrono>

#include "app/shell/app_state.hpp"

namespace ryn::app::shell {

struct ExitOptions {
    std::chrono::milliseconds input_join_bound{2000};
};

void on_exit(AppState* state, ExitOptions options = {});

}  // namespace ryn::app::shell
