#pragma once
// The viewer's reading side of a session: the control loop over the host's control messages and
// the watcher that turns the connection's end into one user text.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "net/stream/byte_stream.hpp"
#include "base/watch.hpp"
#include "viewer/session/close_watch.hpp"
#include "viewer/session/file_transfers.hpp"
#include "viewer/session/host_messages.hpp"
#include "viewer/session/session.hpp"

namespace ryn::viewer::session {

// What the loop does to the connection; real sessions close the QUIC connection.
struct ConnectionControl {
    std::function<void(std::uint64_t code, std::string_view reason)> close;
    std::function<bool()> is_open;
};

struct ControlLoopContext {
    net::stream::RecvStream* recv = nullptr;  // owned by the caller for the loop's life
    std::shared_ptr<CloseReasonSlot> slot;
    ConnectionControl connection;
    base::WatchSender<std::optional<CursorPosition>>* cursor = nullptr;
    std::shared_ptr<ViewerFileTransfers> files;
    std::shared_ptr<SessionEventChannel> events;
    bool cursor_flag = false;
    HostMessageDecoder decode;
};

asio::awaitable<void> run_viewer_control_loop(ControlLoopContext ctx);

// A file error text from the host: control characters and direction marks removed, at most 300
// characters kept.
std::string clean_peer_text(std::string_view text);
// Display-text cleaning of a peer's text (control and invisible formatting characters removed,
// white space folded, cut to `limit` characters); nothing when nothing is left.
std::optional<std::string> clean_display_text(std::string_view text, std::size_t limit);

}  // namespace ryn::viewer::session
