#pragma once
// One accepted upload, as a task of its own: one of three upload slots, a stream opened within
// 10 s, the Upload header, the local file checked again and sent with its digest, then the host's
// verdict (at most 120 s). Every way out posts exactly one Done event.

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "files/viewer/viewer_files.hpp"

namespace ryn::files::viewer {

inline constexpr std::chrono::seconds kVerdictDeadline{120};
inline constexpr std::chrono::seconds kExplanationDeadline{3};
// Shown for a refused offer or upload when the host gives no reason of its own.
inline constexpr std::string_view kNotAcceptedText = "Karşı bilgisayar bu dosyayı kabul etmedi.";

asio::awaitable<void> run_upload_task(PendingOffer offer, std::shared_ptr<ViewerFiles> files, CancelReader cancel,
                                      OneShotReceiver<UploadOutcome> outcome, std::uint32_t id);

}  // namespace ryn::files::viewer
