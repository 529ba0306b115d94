/*
 * Turns the end of a connection into one user text and publishes it as the closed state. Code that
 * ends the session for its own reason leaves a text in a shared slot before it closes the
 * connection. The watcher waits for the connection's end, takes that text if there is one, and
 * otherwise picks one from the close kind and code.
 */
#include "viewer/session/close_watch.hpp"

#include "wire/close_codes.hpp"

namespace ryn::viewer::session {
namespace {

constexpr std::string_view kNotAllowedText = "Bu cihazın karşı bilgisayara bağlanma izni yok.";

}  // namespace

void CloseReasonSlot::set_if_empty(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
}

std::optional<std::string> CloseReasonSlot::take() {
    std::lock_guard lock(mutex_);
    // Moving the string out leaves the optional engaged, so without the reset a later set_if_empty
    // would drop its text.
    auto out = std::move(text_);
    text_.reset();
    return out;
}

std::string session_close_text(const net::quic::CloseReason& r) {
    switch (r.kind) {
        case net::quic::CloseKind::transport:
            if (r.is_tls_alert()) return std::string(kNotAllowedText);
            return "Bağlantı kesildi.";
        // QUIC carries a TLS alert as 0x100 plus the alert number: 0x12A is alert 42, a bad
        // certificate.
        case net::quic::CloseKind::local_error:
            // A TLS alert this side raised (for example its check of the host's certificate).
            if (r.code >= 0x100 && r.code <= 0x1ff) return std::string(kNotAllowedText);
            return "Bağlantı kesildi.";
        case net::quic::CloseKind::application:
            if (r.code == wire::close_code::kEnded) return "Oturum sona erdi.";
            if (r.code == wire::close_code::kDisconnectedByHost) return "Karşı taraf bağlantıyı sonlandırdı.";
            // Both sharing cases have the same code and differ only in the reason, so this test
            // must come before the one on the code alone.
            if (r.code == wire::close_code::kSharingStopped && r.reason == wire::close_reason::kSharingRestarted)
                return std::string(kSharingRestartedText);
            if (r.code == wire::close_code::kSharingStopped) return "Karşı taraf paylaşımı durdurdu.";
            if (r.code == wire::close_code::kDeviceBlocked) return "Bu cihaz karşı bilgisayarda engellendi.";
            return "Karşı taraf bağlantıyı kapattı.";
        case net::quic::CloseKind::stateless_reset: return "Bağlantı koptu: karşı bilgisayardaki uygulama kapanmış olabilir.";
        case net::quic::CloseKind::idle_timeout: return "Bağlantı koptu: karşı bilgisayardan yanıt gelmiyor.";
        case net::quic::CloseKind::local: return "Bağlantıyı kapattınız.";
        case net::quic::CloseKind::version_mismatch: return "Bağlantı kesildi.";
    }
    return "Bağlantı kesildi.";
}

asio::awaitable<void> watch_viewer_connection_close(net::quic::ConnectionPtr connection,
                                                    std::shared_ptr<CloseReasonSlot> slot,
                                                    base::WatchSender<ViewerSessionState> state) {
    auto reason = co_await connection->closed();
    std::string text;
    // The slot goes first because the close kind tells how the connection ended, not why this side
    // ended it.
    if (auto own = slot->take())
        text = std::move(*own);
    else
        text = session_close_text(reason);
    state.send(ViewerSessionState{ViewerSessionState::Kind::closed, std::move(text)});
    state.release();
}

}  // namespace ryn::viewer::session
