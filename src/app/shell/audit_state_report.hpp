#pragma once
// How a change of the audit log's failing state reaches the user: the page's "ryn://audit-state"
// event, a host notice of the same text and a fresh host state, whose one-line notice shows the
// failure while it lasts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "app/shell/app_state.hpp"

namespace ryn::app::shell {

// Sends an event with its JSON payload to the page.
using PageEmitter = std::function<void(std::string_view name, std::string payload)>;

// One report, with the values read when the change happened. Failures to tell are dropped.
void emit_audit_state(AppState& state, const PageEmitter& emit, std::uint64_t write_failures, bool failing);

// Installs the audit log's notifier: it returns at once, and each change is reported by its own
// task on `runtime` (nothing is reported once the state is gone).
void install_audit_notifier(const std::shared_ptr<AppState>& state, asio::any_io_executor runtime, PageEmitter emit);

}  // namespace ryn::app::shell
