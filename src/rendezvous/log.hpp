#pragma once
// The rendezvous client's log lines (Turkish, one line each). The application installs a hook;
// without one a line goes to standard error prefixed "ryn-transport: ". Never fails.

#include <functional>
#include <string>

namespace ryn::rendezvous {

using LogHook = std::function<void(const std::string& line)>;

// Process-wide; an empty function removes the hook.
void set_rendezvous_log_hook(LogHook hook);
void rv_log(const std::string& line);

}  // namespace ryn::rendezvous
