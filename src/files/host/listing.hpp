#pragma once
// The host's answer to a folder-listing request: the folder is opened beneath the shared folder
// and read from that handle on the blocking pool, reported to the application, and sent on a new
// stream as a List header, the entries in chunks of 250 and the end-of-data marker. While file
// sharing is off the same kind of stream carries the refusal.

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "base/async_tools.hpp"
#include "base/result.hpp"
#include "files/host/transfer_registry.hpp"
#include "files/stream_records.hpp"

namespace ryn::files::host {

inline constexpr std::string_view kFolderUnreadableText = "Bu klasör açılamıyor.";
inline constexpr std::string_view kSharingOffText = "Karşı bilgisayarda dosya paylaşımı kapalı.";
inline constexpr std::size_t kMaxEntriesCollected = 50000;
inline constexpr std::size_t kMaxEntriesListed = 5000;

struct Listing {
    std::string path;  // the names joined with "\", "" for the shared folder
    std::vector<FileEntry> entries;
    bool truncated = false;
    std::uint64_t hidden = 0;  // left out for names the viewer's side cannot use
};

// Blocking. Every failure is the one text "Bu klasör açılamıyor.".
base::Result<Listing, std::string> read_shared_directory(const std::string& request, const TransferRegistry& registry);

asio::awaitable<base::Status<TransportError>> write_listing_stream(net::stream::SendStream& send, const ListHeader& header,
                                                             const std::vector<FileEntry>& entries);

// One task per request while sharing is on; at most 8 run on the host, the others are dropped.
asio::awaitable<void> serve_listing(std::string request, std::shared_ptr<TransferRegistry> registry,
                                    net::quic::ConnectionPtr connection);

// The refusal while sharing is off; `permit` is one of the session's four refusal permits and
// is held until the task ends.
asio::awaitable<void> reply_listing_sharing_off(std::string request, net::quic::ConnectionPtr connection,
                                                std::shared_ptr<TaskClock> clock, std::shared_ptr<void> permit);

}  // namespace ryn::files::host
