/*
 * Opens a session with the rendezvous server, carries requests and events over it, and words its
 * failures. connect_rendezvous resolves the name, connects, checks the key and opens the control
 * stream, then splits that stream: the session keeps the sending half and a detached reader task
 * takes the receiving half. The two share the connection, a bounded channel of items and a counter
 * of undecodable frames. Requests go out through the session, while events come back through the
 * channel. When either direction fails, the connection's close reason decides between a version
 * failure and an unreachable server.
 */
#include "rendezvous/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/ip/udp.hpp>

#include <fmt/format.h>

#include "base/host_port.hpp"
#include "base/race.hpp"
#include "identity/trust/client_config.hpp"
#include "net/quic/peer_identity.hpp"
#include "net/framing/framing.hpp"
#include "rendezvous/failures.hpp"
#include "base/log.hpp"
#include "wire/decode_rules.hpp"
#include "base/task_fault.hpp"

namespace ryn::rendezvous {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using udp = asio::ip::udp;

TransportError unreachable(std::string_view detail) { return rendezvous_error(RvErrorKind::Unreachable, detail); }

// The server's "name:port" or "[v6]:port" as the resolver takes it; no port is the resolver's
// error. A colon is only in a bracketed host, and a bracket never inside one.
std::optional<base::HostPortText> server_host_port(std::string_view text) {
    auto parts = base::split_host_port(text);
    if (!parts) return std::nullopt;
    // Without brackets a colon in the host would mean a bare IPv6 address, whose last group cannot
    // be told from a port. Inside brackets colons are expected, so there a stray closing bracket
    // is what gets refused.
    const char* refused = parts->bracketed ? "]" : ":";
    if (parts->host.find_first_of(refused) != std::string_view::npos) return std::nullopt;
    return parts;
}

struct Resolved {
    std::error_code error;
    std::vector<SocketAddress> addresses;
};

// The texts are taken by value because the lookup runs as a task of its own under a deadline and
// must not depend on the caller's strings. as_tuple turns a resolver failure into a value in
// Resolved instead of an exception.
asio::awaitable<Resolved> resolve(std::string host, std::string port) {
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, as_tuple(use_awaitable));
    Resolved out;
    out.error = ec;
    if (!ec) {
        for (const auto& r : results) out.addresses.push_back(r.endpoint());
    }
    co_return out;
}


// The reader task: frames to events until the stream or the owner ends it.
asio::awaitable<void> read_rv_events(net::quic::RecvStream recv, net::quic::ConnectionPtr connection,
                                     std::shared_ptr<std::atomic<std::uint64_t>> undecodable,
                                     std::shared_ptr<RvSession::Channel> channel) {
    (void)connection;  // held so the connection stays while frames are read
    // Waits while the channel is full, so a slow owner holds back further reading from the stream.
    // False means the item was not accepted, as when the session has already closed the channel,
    // and the reader then stops. Capturing by reference is sound because each call is awaited
    // inside this coroutine's own frame.
    auto deliver = [&](RvItem item) -> asio::awaitable<bool> {
        auto [ec] = co_await channel->async_send(asio::error_code{}, std::move(item), as_tuple(use_awaitable));
        co_return !ec;
    };
    for (;;) {
        auto payload = co_await net::framing::read_frame(recv, kRvMaxPayload);
        if (!payload) {
            // A framing error hands over two items, Unreadable and then Ended, so the owner learns
            // of the bad message before the end. Other read failures give Ended alone. Either way
            // reading stops here, unlike for a whole frame that merely fails to decode.
            if (payload.error().kind() == wire::TransportErrorKind::Protocol) {
                undecodable->fetch_add(1);
                base::log_network_line(fmt::format("sunucudan okunamayan mesaj geldi: {}; sunucu daha yeni bir sürüm olabilir",
                                   wire::transport_error_display(payload.error())));
                RvItem unreadable{RvItem::Kind::Unreadable, std::nullopt};
                if (!co_await deliver(std::move(unreadable))) co_return;
            }
            RvItem ended{RvItem::Kind::Ended, std::nullopt};
            co_await deliver(std::move(ended));
            co_return;
        }
        auto event = read_rv_event(*payload);
        if (event) {
            RvItem item{RvItem::Kind::Event, std::move(*event)};
            if (!co_await deliver(std::move(item))) co_return;
            continue;
        }
        const auto error = wire::cbor_decode_error(event.error());
        // fetch_add returns the count before the addition, so the first undecodable frame is
        // logged and later ones are just counted. This keeps a server that speaks a newer protocol
        // from filling the log. The loop then goes on, since the frame was read whole and the next
        // one can still be good.
        if (undecodable->fetch_add(1) == 0) {
            base::log_network_line(fmt::format("sunucudan çözülemeyen mesaj geldi ({} bayt): {}; sunucu daha yeni bir sürüm olabilir",
                               payload->size(), wire::transport_error_display(error)));
        }
        RvItem unreadable{RvItem::Kind::Unreadable, std::nullopt};
        if (!co_await deliver(std::move(unreadable))) co_return;
    }
}

// Codes 1 and 2 are kRvCloseTooLarge and kRvCloseUndecodable: the server could not take a message
// from this side, which is treated as a difference of versions.
bool version_close(const std::optional<net::quic::CloseReason>& r) {
    return r && r->kind == net::quic::CloseKind::application && (r->code == 1 || r->code == 2);
}

}  // namespace

// The fingerprint given here is the one the handshake is checked against, while connect_rendezvous
// checks the established connection against its config. Both must hold the same value, or no
// session comes about.
base::Result<RendezvousClient, TransportError> make_rendezvous_client(const identity::DeviceIdentity& identity,
                                                                const identity::Fingerprint& server_fingerprint) {
    auto built = identity::trust::build_rendezvous_client_config(identity, server_fingerprint);
    if (!built) return base::Err{std::move(built).error()};
    return RendezvousClient{std::move(built->config), std::move(built->verifier)};
}

RvSession::RvSession(SocketAddress server_addr, net::quic::SendStream control, net::quic::ConnectionPtr connection,
                     std::shared_ptr<Channel> events, std::shared_ptr<std::atomic<std::uint64_t>> undecodable)
    : server_addr_(server_addr),
      control_(std::move(control)),
      connection_(std::move(connection)),
      events_(std::move(events)),
      undecodable_(std::move(undecodable)) {}

// The reader holds its own references to the connection and the channel, so it can outlive the
// session for a while. Sends it starts after the channel is closed fail, and that is what makes it
// finish.
RvSession::~RvSession() {
    if (connection_) connection_->close(kRvCloseNormal, "bitti");
    if (events_) events_->close();
}

asio::awaitable<RvItem> RvSession::receive() {
    // The reader puts one Ended item in the channel and leaves without closing it. Without this
    // flag a second receive after the end would wait for an item that no longer comes.
    if (ended_) co_return RvItem{};
    auto [ec, item] = co_await events_->async_receive(as_tuple(use_awaitable));
    // A wait that lost a race was cancelled: the reader has not ended and nothing was taken.
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) co_return RvItem{};
    // The flag is set just for a real end. The cancelled case above returns the same default item,
    // whose kind is Ended, but leaves the flag alone, so a later receive still gets what the
    // reader queues.
    if (ec || item.kind == RvItem::Kind::Ended) {
        ended_ = true;
        co_return RvItem{};
    }
    // The explicit move is needed because a structured binding is not moved from implicitly on
    // return.
    co_return std::move(item);
}

asio::awaitable<base::Status<net::stream::StreamError>> RvSession::write(std::span<const std::uint8_t> frame) {
    co_return co_await control_.write_all(frame);
}

std::string_view server_close_code_name(std::uint64_t code) {
    // The position in this table is the close code, so the order must follow the kRvClose
    // constants: code 4 gives "aynı kimlik başka yerden bağlandı", and code 9 is past the end and
    // gives "bilinmeyen kod".
    static constexpr std::string_view kNames[] = {
        "olağan kapanış",
        "mesaj çok büyük",
        "mesaj anlaşılmadı",
        "çok fazla mesaj",
        "aynı kimlik başka yerden bağlandı",
        "kayıtsız bağlantının süresi doldu",
        "sunucu kapanıyor",
        "kimlik okunamadı",
        "kaynak adresi değişti",
    };
    return code < std::size(kNames) ? kNames[code] : std::string_view("bilinmeyen kod");
}

std::string describe_server_close(const net::quic::CloseReason& reason) {
    switch (reason.kind) {
        case net::quic::CloseKind::transport:
            return fmt::format(
                "sunucu bağlantıyı reddetti ya da kapattı ({}; bağlantı sınırı ya da çok sık deneme olabilir)",
                net::quic::transport_error_name(reason.code));
        case net::quic::CloseKind::application:
            // Number and name are both given so that an unknown code stays identifiable: code 9
            // reads "kod 9: bilinmeyen kod".
            return fmt::format("sunucu bağlantıyı kapattı (kod {}: {})", reason.code, server_close_code_name(reason.code));
        case net::quic::CloseKind::stateless_reset: return "sunucu bağlantıyı sıfırladı (yeniden başlamış olabilir)";
        case net::quic::CloseKind::idle_timeout: return "sunucudan yanıt gelmedi (zaman aşımı)";
        case net::quic::CloseKind::local: return "bağlantı bu tarafta kapatıldı";
        default: return fmt::format("bağlantı hatası: {}", reason.describe());
    }
}

// Picks the message by what the user can expect next, and puts the technical cause in the detail.
// long_wait is true for a second application with the same identity and for a version difference,
// and false for the other endings.
RvCloseText rv_close_text(const std::optional<net::quic::CloseReason>& reason) {
    const std::string unreachable_message(wire::rv_error_sentence(RvErrorKind::Unreachable));
    // What was seen, in words: the server said it was going away, or it no longer knew the
    // connection (it started again since).
    static constexpr std::string_view kServerReset =
        "Molvenia bağlantı sunucusu bağlantıyı sıfırladı (sunucu yeniden başlatılmış olabilir). Kendiliğinden yeniden denenecek.";
    if (!reason) return {unreachable_message, "sunucu kontrol akışını kapattı (neden bildirilmedi)", false};
    const auto detail = describe_server_close(*reason);
    if (reason->kind == net::quic::CloseKind::application) {
        if (reason->code == kRvCloseSameIdentity) {
            return {"Bu kimlikle başka bir uygulama bağlandı. Aynı kimlik aynı anda yalnızca tek bir yerde çevrimiçi "
                    "olabilir; öbür uygulama kapatılınca bu bilgisayar yeniden bağlanır.",
                    detail, true};
        }
        // The same two codes as in version_close; change both together, or a failed request and a
        // closed connection will tell the user different things.
        if (reason->code == 1 || reason->code == 2) {
            return {std::string(wire::rv_error_sentence(RvErrorKind::Version)), detail, true};
        }
        // Other application codes, such as 3 or 5, fall through to the general unreachable
        // message, and their meaning is then found in the detail alone.
        if (reason->code == kRvCloseShuttingDown) return {std::string(kServerClosingText), detail, false};
    }
    if (reason->kind == net::quic::CloseKind::stateless_reset) return {std::string(kServerReset), detail, false};
    return {unreachable_message, detail, false};
}

// Each wait starts a new deadline, so with a time-out of 10 seconds the call can take about 30
// before it fails. The client, config and clock are held by reference and must live until the call
// has finished.
asio::awaitable<base::Result<RvSessionPtr, TransportError>> connect_rendezvous(Duration timeout, net::quic::EndpointPtr endpoint,
                                                                         const RendezvousClient& client,
                                                                         const RendezvousConfig& config, Clock& clock) {
    // The socket's family decides which resolved address is usable.
    const bool v6_socket = endpoint->local_address().address().is_v6();

    // Resolution, bounded by the time-out.
    Resolved resolved;
    if (auto hp = server_host_port(config.server)) {
        auto op = resolve(std::string(hp->host), std::string(hp->port));
        auto r = co_await base::until_deadline(clock, clock.now() + timeout, std::move(op));
        if (!r) co_return base::Err{unreachable(fmt::format("sunucu adı ({}) süresinde çözülemedi", config.server))};
        resolved = std::move(*r);
    } else {
        // A text that does not split into host and port takes the same way out as a resolver
        // failure, through the check below.
        resolved.error = asio::error::make_error_code(asio::error::service_not_found);
    }
    if (resolved.error) {
        co_return base::Err{unreachable(fmt::format("sunucu adı ({}) çözülemedi: {}", config.server, resolved.error.message()))};
    }

    // The first address of the socket's family; an IPv6 socket may take IPv4 in mapped form.
    std::optional<SocketAddress> chosen;
    // The resolver's order is kept within a family. For an IPv6 socket a native IPv6 address wins
    // even when an IPv4 one stands before it in the list, because mapping is tried after this loop
    // has found nothing.
    for (const auto& a : resolved.addresses) {
        if (a.address().is_v6() == v6_socket) {
            chosen = a;
            break;
        }
    }
    if (!chosen && v6_socket) {
        for (const auto& a : resolved.addresses) {
            if (a.address().is_v4()) {
                chosen = SocketAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, a.address().to_v4()), a.port());
                break;
            }
        }
    }
    if (!chosen) {
        co_return base::Err{unreachable(fmt::format("sunucu adı ({}) bu ağ türü için bir adres vermedi", config.server))};
    }
    const auto server = *chosen;
    const auto server_text = base::host_port_text(server);

    // Start the connection.
    client.verifier->clear_mismatch();
    auto started = endpoint->connect(server, client.config, std::string(identity::trust::kRendezvousServerName));
    if (!started) {
        co_return base::Err{unreachable(fmt::format("bağlantı başlatılamadı ({}): {}", server_text, started.error()))};
    }
    auto connection = std::move(*started);

    // Handshake.
    {
        auto op = connection->established();
        auto r = co_await base::until_deadline(clock, clock.now() + timeout, std::move(op));
        // The outer result tells whether the deadline passed, the inner one how the handshake
        // went. On a time-out the connection is closed explicitly, since giving up the wait does
        // not by itself end the operation.
        if (!r) {
            connection->close(kRvCloseNormal, "bitti");
            co_return base::Err{unreachable(fmt::format("{}: {} sn içinde bağlantı kurulamadı (UDP engelleniyor olabilir)",
                                                  server_text, whole_seconds(timeout)))};
        }
        if (!*r) {
            // The verifier is asked before the close reason, which would describe a refused key as
            // a mere failure to connect. The presented fingerprint goes into the detail in
            // lower-case hex, so it can be compared with the configured one.
            if (auto presented = client.verifier->mismatch()) {
                co_return base::Err{rendezvous_error(RvErrorKind::ServerIdentity,
                                               fmt::format("{} şu parmak izini sundu: {}", server_text,
                                                           identity::encode_hex_lower(*presented)))};
            }
            co_return base::Err{unreachable(fmt::format("{}: {}", server_text, describe_server_close(r->error())))};
        }
    }

    // The pin once more, on the established connection.
    auto peer = net::quic::peer_identity(*connection);
    // A peer whose identity cannot be read is refused just like one with another key. This has to
    // come before the control stream is opened, so that no request can reach a server that is not
    // the configured one.
    if (!peer || peer->fingerprint != config.fingerprint) {
        connection->close(kRvCloseNormal, "kimlik");
        co_return base::Err{rendezvous_error(RvErrorKind::ServerIdentity)};
    }

    // The control stream.
    net::quic::BiStream control;
    {
        auto op = connection->open_bi();
        auto r = co_await base::until_deadline(clock, clock.now() + timeout, std::move(op));
        if (!r) {
            connection->close(kRvCloseNormal, "akis");
            co_return base::Err{unreachable("kontrol akışı süresinde açılamadı")};
        }
        if (!*r) {
            connection->close(kRvCloseNormal, "akis");
            co_return base::Err{unreachable(fmt::format("kontrol akışı açılamadı: {}", describe_server_close(r->error())))};
        }
        control = std::move(**r);
    }

    // Channel, counter and reader.
    const auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<RvSession::Channel>(ex, kRvChannelCapacity);
    auto undecodable = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The connection is copied here and moved into the session below; the order matters, because
    // after that move the local pointer is empty. The reader's arguments are stored in its
    // coroutine frame at this call, before it starts to run.
    auto reader = read_rv_events(std::move(control.recv), connection, undecodable, channel);
    // Nothing waits for the reader: it runs detached and ends by itself when the stream ends or a
    // delivery fails.
    asio::co_spawn(ex, std::move(reader), base::report_task_faults());
    co_return std::make_unique<RvSession>(server, std::move(control.send), std::move(connection), std::move(channel),
                                          std::move(undecodable));
}

asio::awaitable<base::Status<TransportError>> send_rv_request(RvSession& session, const RvRequest& request) {
    auto frame = encode_rv_request(request);
    if (!frame) co_return base::Err{std::move(frame).error()};
    // The encoded frame stays in this coroutine until the write has finished, so the span passed
    // to the session remains valid.
    auto written = co_await session.write(*frame);
    if (written) co_return base::ok;
    const auto e = wire::transport_error_display(net::framing::write_failure(written.error()));
    // The stream error says that writing failed, not why. A connection closed with code 2 turns
    // this into a version failure, one closed with code 3 or by an idle time-out into unreachable;
    // with no reason known the write error stands alone.
    const auto reason = session.connection()->close_reason();
    if (!reason) co_return base::Err{unreachable(fmt::format("istek gönderilemedi: {}", e))};
    const auto kind = version_close(reason) ? RvErrorKind::Version : RvErrorKind::Unreachable;
    co_return base::Err{rendezvous_error(kind, fmt::format("istek gönderilemedi: {}: {}", e, describe_server_close(*reason)))};
}

asio::awaitable<base::Result<RvEvent, TransportError>> next_rv_event(RvSession& session, Duration timeout, Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    auto receive = session.receive();
    auto sleep = clock.sleep_until(clock.now() + timeout);
    // Neither operation runs before this line. The first to finish cancels the other, and a
    // receive cancelled this way does not mark the session as ended, so the caller may ask again
    // after a time-out.
    auto first = co_await (std::move(receive) || std::move(sleep));
    if (first.index() == 1) {
        // Whole seconds are cut down, so 2.9 s reads as 2; the lower limit keeps a wait of 500 ms
        // from being reported as 0.
        co_return base::Err{unreachable(fmt::format("sunucu {} sn içinde yanıt vermedi", std::max<long long>(1, whole_seconds(timeout))))};
    }
    auto item = std::get<0>(std::move(first));
    if (item.kind == RvItem::Kind::Event) co_return std::move(*item.event);
    if (item.kind == RvItem::Kind::Unreadable) {
        co_return base::Err{rendezvous_error(RvErrorKind::Version,
                                       "sunucunun yanıtı çözülemedi (sunucu daha yeni bir sürüm olabilir)")};
    }
    // What is left is Ended, whether the stream finished, the read failed or the session had ended
    // before. The close reason maps to a failure kind as in send_rv_request.
    const auto reason = session.connection()->close_reason();
    if (!reason) co_return base::Err{unreachable("sunucu yanıt vermeden bağlantıyı kapattı")};
    const auto kind = version_close(reason) ? RvErrorKind::Version : RvErrorKind::Unreachable;
    co_return base::Err{rendezvous_error(kind, fmt::format("sunucu yanıt vermeden bağlantıyı kapattı: {}",
                                                     describe_server_close(*reason)))};
}

}  // namespace ryn::rendezvous
