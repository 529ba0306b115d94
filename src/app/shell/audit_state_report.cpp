/*
 * Carries a change of the audit log's failing state to the page and to the host side. The notifier
 * only posts a task with the values it was given, and that task does the reporting.
 */
#include "app/shell/audit_state_report.hpp"

#include <asio/post.hpp>

namespace ryn::app::shell {

void emit_audit_state(AppState& state, const PageEmitter& emit, std::uint64_t write_failures, bool failing) {
    const audit::AuditStateText text = audit::audit_state_text(failing);
    try {
        emit("ryn://audit-state", audit::write_audit_state_json(failing, write_failures));
    } catch (...) {
        // The page may be gone; the notice below still has its own way.
    }
    if (!state.hosting) return;
    // Has its own try block, so a failure on the page side does not cost the host its notice, and
    // no exception leaves the posted task.
    try {
        state.hosting->announce_audit_state(text.kind, text.message);
    } catch (...) {
        // Nothing is retried: the next change reports again.
    }
}

void install_audit_notifier(const std::shared_ptr<AppState>& state, asio::any_io_executor runtime, PageEmitter emit) {
    auto shared_emit = std::make_shared<PageEmitter>(std::move(emit));
    // The state owns the audit log that keeps this callback, so a strong pointer here would form a
    // cycle and neither would be freed.
    state->audit->set_notifier([weak = std::weak_ptr<AppState>(state), runtime, shared_emit](std::uint64_t failures,
                                                                                             bool failing) {
        asio::post(runtime, [weak, shared_emit, failures, failing] {
            if (auto app = weak.lock()) emit_audit_state(*app, *shared_emit, failures, failing);
        });
    });
}

}  // namespace ryn::app::shell
