#include "viewer/session/close_watch.hpp"

#include "wire/close_codes.hpp"

namespace ryn::viewer {
namespace {

constexpr std::string_view kNotAllowedText = "Bu cihazın karşı bilgisayara bağlanma izni yok.";

}  // namespace

void CloseReasonSlot::set_if_empty(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
}

std::optional<std::string> CloseReasonSlot::take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(text_);
    text_.reset();
    return out;
}

std::string session_close_text(const quic::CloseReason& r) {
    switch (r.kind) {
        case quic::CloseKind::transport:
            if (r.is_tls_alert()) return std::string(kNotAllowedText);
            return "Bağlantı kesildi.";
        case quic::CloseKind::local_error:
            // A TLS alert this side raised (for example its check of the host's certificate).
            if (r.code >= 0x100 && r.code <= 0x1ff) return std::string(kNotAllowedText);
            return "Bağlantı kesildi.";
        case quic::CloseKind::application:
            if (r.code == protocol::close_code::kEnded) return "Oturum sona erdi.";
            if (r.code == protocol::close_code::kDisconnectedByHost) return "Karşı taraf bağlantıyı sonlandırdı.";
            if (r.code == protocol::close_code::kSharingStopped) return "Karşı taraf paylaşımı durdurdu.";
            if (r.code == protocol::close_code::kDeviceBlocked) return "Bu cihaz karşı bilgisayarda engellendi.";
            return "Karşı taraf bağlantıyı kapattı.";
        case quic::CloseKind::stateless_reset: return "Bağlantı koptu: karşı bilgisayardaki uygulama kapanmış olabilir.";
        case quic::CloseKind::idle_timeout: return "Bağlantı koptu: karşı bilgisayardan yanıt gelmiyor.";
        case quic::CloseKind::local: return "Bağlantıyı kapattınız.";
        case quic::CloseKind::version_mismatch: return "Bağlantı kesildi.";
    }
    return "Bağlantı kesildi.";
}

asio::awaitable<void> watch_viewer_connection_close(quic::ConnectionPtr connection,
                                                    std::shared_ptr<CloseReasonSlot> slot,
                                                    WatchSender<ViewerSessionState> state) {
    auto reason = co_await connection->closed();
    std::string text;
    if (auto own = slot->take())
        text = std::move(*own);
    else
        text = session_close_text(reason);
    state.send(ViewerSessionState{ViewerSessionState::Kind::closed, std::move(text)});
    state.release();
}

}  // namespace ryn::viewer
