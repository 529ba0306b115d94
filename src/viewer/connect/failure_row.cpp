/*
 * Turns a failed attempt into a single audit row; the cancel check comes first and returns, so
 * after a cancel `detay` is dropped for the fixed text.
 */
#include "viewer/connect/failure_row.hpp"

namespace ryn::viewer::connect {

void record_connect_failure(ViewerState& state, std::string karsi, std::string detay) {
    if (state.attempt_cancelled()) {
        state.host().audit_insert(
            AuditRow{std::string(kCancelledRowKind), "viewer", std::move(karsi), std::nullopt, std::string(kCancelledRowText)});
        return;
    }
    state.host().audit_insert(AuditRow{"baglanti_hata", "viewer", std::move(karsi), std::nullopt, std::move(detay)});
}

}  // namespace ryn::viewer::connect
