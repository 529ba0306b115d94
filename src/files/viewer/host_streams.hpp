#pragma once
// Everything the host sends about files reaches the viewer on streams the host opens: listings,
// downloads, download refusals and upload verdicts. One accept loop per session takes them, with
// a bounded number of handlers at a time (a stream beyond the bound is refused), and ends the
// session's pending work when the connection ends.

#include <asio/awaitable.hpp>

#include <memory>

#include "files/viewer/viewer_files.hpp"

namespace ryn::files::viewer {

inline constexpr int kMaxHostStreamHandlers = 64;
inline constexpr std::size_t kMaxListingChunkReads = 64;
inline constexpr std::string_view kConnectionLostText = "Bağlantı kesildi.";

asio::awaitable<void> accept_host_streams(std::shared_ptr<ViewerFiles> files);

asio::awaitable<void> handle_host_stream(net::quic::BiStream stream, std::shared_ptr<ViewerFiles> files);

}  // namespace ryn::files::viewer
