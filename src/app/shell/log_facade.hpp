#pragma once
// One facade over the components' log hooks: capture events, transport lines, rendezvous lines
// and session telemetry all become lines of "uygulama.log" through the structured-event sink.

namespace ryn::app {

// The structured events (capture, telemetry): installed by run() before the window exists.
void install_structured_event_sink();
// The transport's and rendezvous client's lines ("internet: ..."): installed by start-up.
void install_internet_log_hooks();

}  // namespace ryn::app
