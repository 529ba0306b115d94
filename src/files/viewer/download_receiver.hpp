#pragma once
// Turns one accepted Download stream into a file in this computer's downloads folder: a part
// file beside the destination, the data hashed as it arrives and checked against the announced
// size and the trailer's digest, flushed, marked and moved to a free name. Every failure removes
// the part file and ends in one user text.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/result.hpp"
#include "files/viewer/viewer_files.hpp"

namespace ryn::files::viewer {

inline constexpr std::string_view kNoDownloadsFolderText = "İndirilenler klasörü bulunamadı.";
inline constexpr std::string_view kNoSpaceHereText = "Bu bilgisayarda yeterli boş yer yok.";
inline constexpr std::string_view kCannotSaveHereText = "Dosya bu bilgisayara kaydedilemedi.";
inline constexpr std::string_view kCorruptHereText = "Dosya bozuk geldi, kaydedilmedi.";

// The final file name, or the user text.
asio::awaitable<base::Result<std::string, std::string>> receive_download(net::stream::RecvStream& recv, std::shared_ptr<ViewerFiles> files,
                                                                   std::uint32_t id, std::string name, std::uint64_t size,
                                                                   CancelReader& cancel);

}  // namespace ryn::files::viewer
