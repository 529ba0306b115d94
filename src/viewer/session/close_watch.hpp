#pragma once
// The session's state cell and the watcher that turns the connection's end into one user text.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/watch.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/types.hpp"

namespace ryn::viewer::session {

// The host stopped sharing only to start it again with new settings: the user may connect again.
inline constexpr std::string_view kSharingRestartedText =
    "Karşı taraf paylaşımı yeni ayarlarla yeniden başlattı. Yeniden bağlanabilirsiniz.";

struct ViewerSessionState {
    enum class Kind { open, closed };
    Kind kind = Kind::open;
    std::string text;  // open: the host name; closed: why it ended
};

// First text written wins; the close watcher takes it.
class CloseReasonSlot {
public:
    void set_if_empty(std::string text);
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// The text shown when the host ended or reset the control stream while keeping the connection.
inline constexpr std::string_view kControlStreamLostText =
    "Karşı tarafla kontrol kanalı kesildi; bağlantı kapatıldı.";

// The user text of a session's end as the close watcher publishes it.
std::string session_close_text(const net::quic::CloseReason& reason);

// Waits for the connection's end and publishes "closed" with the slot's text, or the text of the
// way the connection ended.
asio::awaitable<void> watch_viewer_connection_close(net::quic::ConnectionPtr connection,
                                                    std::shared_ptr<CloseReasonSlot> slot,
                                                    base::WatchSender<ViewerSessionState> state);

}  // namespace ryn::viewer::session
