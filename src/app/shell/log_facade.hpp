#pragma once
// The program's log sinks: the components' events (capture, session telemetry) and the network's
// lines (transport, rendezvous client) all become lines of "uygulama.log".

namespace ryn::app::shell {

// Installed once by run(), before the window exists.
void install_program_log_sinks();

}  // namespace ryn::app::shell
