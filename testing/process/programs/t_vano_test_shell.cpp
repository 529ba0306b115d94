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
// RYN_TEST_SHELL_PROGRAM_AFTER_UPDATE names the program that the update's relauncher starts after an
// installation (this shell when unset). The data folder comes from XDG_DATA_HOME as in the product; a second copy with the same data
// folder only forwards its launch and ends.
//
// Once listening it prints one line on standard output and flushes it (and, when the environment
// names a file in RYN_TEST_SHELL_URL_FILE, writes the same line there):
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

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/command_surface.hpp"
#include "app/front_end/front_end_files.hpp"
#include "app/shell/run.hpp"
#include "testing/x11/loopback_shell.hpp"

namespace {

// Where a termination request finds the running shell: none before it exists and none once it
// is going away, so a late request never reaches a shell that is gone.
struct QuitTarget {
    std::mutex mutex;
    ryn::testing::LoopbackShell* shell = nullptr;
    bool requested = false;

    void request() {
        std::lock_guard lock(mutex);
        requested = true;
        if (shell != nullptr) shell->quit(0);
    }
    void attach(ryn::testing::LoopbackShell* s) {
        std::lock_guard lock(mutex);
        shell = s;
        if (requested) s->quit(0);
    }
    void detach() {
        std::lock_guard lock(mutex);
        shell = nullptr;
    }
};

// The loopback shell that leaves the quit target before it goes.
class TargetedShell final : public ryn::testing::LoopbackShell {
public:
    TargetedShell(std::uint16_t port, std::optional<std::filesystem::path> front_end, QuitTarget& target)
        : LoopbackShell(port, std::move(front_end)), target_(target) {}
    ~TargetedShell() override { target_.detach(); }

private:
    QuitTarget& target_;
};

}  // namespace

int main(int argc, char** argv) {
    // SIGTERM and SIGINT end the loop as a closed window would. They are caught by a handler of the
    // whole process, not kept for one thread by blocking them everywhere else: libraries start
    // threads from their constructors before main runs (WebKit's allocator does), and such a
    // thread, with nothing blocked, would take a request's default action and end the process at
    // once. The handler's thread runs until the program's end.
    QuitTarget target;
    asio::io_context signal_io;
    asio::signal_set termination(signal_io, SIGTERM, SIGINT);
    termination.async_wait([&target](const asio::error_code& ec, int) {
        if (!ec) target.request();
    });
    std::thread signal_thread([&signal_io] { signal_io.run(); });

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

    ryn::app::shell::RunOptions options;
    options.commands = ryn::app::commands::make_command_surface;
    // The update test has the installed program started after the installation, not this shell.
    if (const char* program = std::getenv("RYN_TEST_SHELL_PROGRAM_AFTER_UPDATE"); program != nullptr && *program != '\0') {
        options.program_after_update = program;
    }
    if (!front_end && ryn::app::front_end::front_end_embedded()) options.front_end = ryn::app::front_end::embedded_page_files();
    options.desktop = [port, front_end, &target](std::string& error) -> std::unique_ptr<ryn::platform::desktop::DesktopShell> {
        try {
            auto shell = std::make_unique<TargetedShell>(port, front_end, target);
            std::printf("RYN_TEST_SHELL %s\n", shell->page_url().c_str());
            std::fflush(stdout);
            // A copy started again by the update's relauncher has no standard output to read.
            if (const char* file = std::getenv("RYN_TEST_SHELL_URL_FILE"); file != nullptr && *file != '\0') {
                const std::string tmp = std::string(file) + ".tmp";
                if (FILE* f = std::fopen(tmp.c_str(), "w")) {
                    std::fprintf(f, "RYN_TEST_SHELL %s\n", shell->page_url().c_str());
                    std::fclose(f);
                    std::rename(tmp.c_str(), file);
                }
            }
            target.attach(shell.get());
            return shell;
        } catch (const std::exception& e) {
            error = e.what();
            return nullptr;
        }
    };
    const int code = ryn::app::shell::run(static_cast<int>(rest.size() - 1), rest.data(), std::move(options));
    // Requests from now on are caught and dropped until the handler goes with the program.
    termination.cancel();
    signal_io.stop();
    signal_thread.join();
    return code;
}
