#pragma once
// The host's download task: admission (at most 64 in progress, transfer numbers unique per
// connection), one of three sending slots in request order, the file opened beneath the shared
// folder on the blocking pool, then a stream with the Download header, the file in 256 KiB
// chunks, the end-of-data marker and the SHA-256 trailer. Every request ends in one event; a
// refusal with a text also gets a DownloadError stream.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "files/host/session_refusals.hpp"
#include "files/host/transfer_registry.hpp"

namespace ryn::files::host {

inline constexpr std::string_view kTooManyRequestsText = "Aynı anda çok fazla dosya isteği var. Biraz sonra yeniden deneyin.";
inline constexpr std::string_view kCannotDownloadText = "Bu dosya indirilemiyor.";
inline constexpr std::string_view kCancelledText = "İptal edildi.";

// One admitted download: the caller took one of the registry's counts of downloads in progress
// (`downloads_running`), which the task gives back once its refusal, if any, is on its way
// (through `refusals`, on a stream of its own or on the control stream), so the refusals waiting
// for the viewer stay within the downloads admitted.
asio::awaitable<void> serve_download(std::uint32_t id, std::string path, std::shared_ptr<TransferRegistry> registry,
                                     net::quic::ConnectionPtr connection, std::shared_ptr<SessionRefusals> refusals);

// The event of a download refused before it began.
void report_download_refused(const TransferRegistry& registry, const std::string& cut_path,
                             const asio::ip::udp::endpoint& peer);

}  // namespace ryn::files::host
