#pragma once
// The host's side of an upload stream: the stream is matched to an offer that the same
// connection made, admitted (at most 8 receiving), written into a part file in the incoming
// folder while its digest is computed, checked for size and digest, flushed, marked and moved to
// a free final name. The outcome is reported to the application and answered with an
// UploadResult stream.

#include <asio/awaitable.hpp>

#include <memory>

#include "files/host/transfer_registry.hpp"

namespace ryn::files::host {

inline constexpr std::string_view kNotAcceptedText = "Karşı bilgisayar bu dosyayı kabul etmedi.";
inline constexpr std::string_view kNoSpaceHostText = "Karşı bilgisayarda yeterli boş yer yok.";
inline constexpr std::string_view kCannotSaveHostText = "Dosya karşı bilgisayara kaydedilemedi.";
inline constexpr std::string_view kInterruptedText = "Aktarım yarıda kesildi.";
inline constexpr std::string_view kCorruptHostText = "Dosya bozuk ulaştı, kaydedilmedi.";

// `connection` is the connection the stream arrived on; only its own offers can match.
asio::awaitable<void> receive_upload(net::quic::RecvStream recv, net::quic::ConnectionPtr connection,
                                     std::shared_ptr<TransferRegistry> registry);

}  // namespace ryn::files::host
