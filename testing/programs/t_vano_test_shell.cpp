// The t-vano program with its window replaced by a loopback HTTP server: the same start-up, state,
// command surface and exit sequence, reached by a browser (or any HTTP client) on 127.0.0.1 only.
// Tests only; never part of the product.
//
// Command line:
//   t-vano-test-shell [--port N] [--front-end DIR]
//     --port N         listen on 127.0.0.1:N (default: a free port)
//     --front-end DIR  serve the built front end from DIR ("index.html" at "/"); without it the
//                      front end embedded in the program, or, when none was built, a bare page
//                      that loads only the bridge
// The data folder comes from XDG_DATA_HOME as in the product; a second copy with the same data
// folder only forwards its launch and ends.
//
// Once listening it prints one line on standard output and flushes it:
//   RYN_TEST_SHELL http://127.0.0.1:<port>/?token=<token>
// Opening that address sets the "ryn_token" cookie; every other request needs that cookie or the
// header "X-Ryn-Token: <token>", must name "127.0.0.1:<port>" as its Host and, when it sends an
// Origin, "http://127.0.0.1:<port>". Otherwise it is refused (401 without the token, 403 else).
//   POST /invoke/<command>   body: the JSON object of the arguments
//       200 application/json          the answer
//       200 application/octet-stream  a binary answer (the video poll)
//       400 application/json          the error record, or a JSON string for the shell's own
//                                     refusals (bad argument, missing state)
//       404 application/json          a JSON string: no command of that name
//   GET /events              server-sent events; each message's data is {"event": name, "payload": ..}
//   GET /ryn-bridge.js       window.ryn (invoke, listen) for the page; injected into "index.html"
// The program ends on app_exit (exit code 0), or on SIGTERM / SIGINT like a closed window.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_surface.hpp"
#include "app/front_end/front_end_files.hpp"
#include "app/shell/run.hpp"
#include "testing/loopback_shell.hpp"

namespace {

ryn::testing::LoopbackShell* g_shell = nullptr;

const sigset_t& termination_signals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGINT);
        return s;
    }();
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so every thread inherits the mask and a termination request
    // reaches only the waiting thread below instead of ending the process where it happens to land.
    pthread_sigmask(SIG_BLOCK, &termination_signals(), nullptr);
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> front_end;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--front-end") == 0 && i + 1 < argc) {
            front_end = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);

    ryn::app::RunOptions options;
    options.commands = ryn::app::make_command_surface;
    if (!front_end && ryn::app::front_end_embedded()) options.front_end = ryn::app::embedded_page_files();
    options.desktop = [port, front_end](std::string& error) -> std::unique_ptr<ryn::desktop::DesktopShell> {
        try {
            auto shell = std::make_unique<ryn::testing::LoopbackShell>(port, front_end);
            std::printf("RYN_TEST_SHELL %s\n", shell->page_url().c_str());
            std::fflush(stdout);
            g_shell = shell.get();
            // A termination request ends the loop as a closed window would.
            std::thread([] {
                int sig = 0;
                sigwait(&termination_signals(), &sig);
                if (g_shell != nullptr) g_shell->quit(0);
            }).detach();
            return shell;
        } catch (const std::exception& e) {
            error = e.what();
            return nullptr;
        }
    };
    return ryn::app::run(static_cast<int>(rest.size() - 1), rest.data(), std::move(options));
}
