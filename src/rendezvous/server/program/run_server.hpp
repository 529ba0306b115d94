#pragma once
// t-vano-rv's command line, help and run, shared by its two builds: the product (main.cpp), which
// adds no options, and t-vano-rv-faults (never installed), whose main in testing/ adds the options
// that make the server misbehave on purpose for tests of the client's error paths.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rendezvous/server/server.hpp"

namespace ryn::rendezvous::server {

// Options a build adds to the operator's.
struct ExtraOptions {
    std::string_view help;  // their lines of --help, after the limits
    // Reads `arg` into `options`, taking its value (when it has one) from `value`. Nothing: `arg`
    // is not one of these options; an empty text: it was read; any other text: the usage error.
    std::function<std::optional<std::string>(const std::string& arg,
                                             const std::function<std::optional<std::string>()>& value,
                                             ServerOptions& options)>
        read;
};

// Runs the server as the command line asks until SIGINT or SIGTERM; the program's exit status.
int run_server(int argc, char** argv, const ExtraOptions& extra = {});

}  // namespace ryn::rendezvous::server
