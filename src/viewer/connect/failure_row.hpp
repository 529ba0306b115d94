#pragma once
// The one audit row of a connect attempt that ended without a session. Once the user has
// cancelled the attempt, whatever the attempt meets afterwards (its connection closed by the
// cancel, a wait abandoned half-way) is the cancel's doing: the row then says that the user
// cancelled, not that the host failed to answer.

#include <string>
#include <string_view>

#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

inline constexpr std::string_view kCancelledRowKind = "baglanti_iptal";
inline constexpr std::string_view kCancelledRowText = "Bağlantı iptal edildi.";

// Writes "baglanti_hata" with `detay`, or, after the user's cancel, "baglanti_iptal" with the
// cancel's own text (karsi as given in both).
void record_connect_failure(ViewerState& state, std::string karsi, std::string detay);

}  // namespace ryn::viewer::connect
