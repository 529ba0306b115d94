/*
 * Opens a client connection to a host and turns each failure into a TransportError with a Turkish
 * text. open_viewer_endpoint binds a socket, starts the connection, lets wait_host_handshake wait
 * under a deadline, then reads the host's key and fills the ConnectedHost. One verifier is shared
 * by the TLS configuration and the wait, so a key refused inside the handshake can be reported
 * afterwards. map_close_reason is the single table from close codes to errors, used for failed
 * handshakes and by close_reason_error.
 */
#include "viewer/connect/open_connection.hpp"
#include "viewer/events.hpp"

#include "base/clock.hpp"
#include "base/race.hpp"
#include "base/system_error_text.hpp"
#include "identity/trust/client_config.hpp"
#include "net/quic/peer_identity.hpp"
#include "viewer/session/close_watch.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::connect {
namespace {

constexpr std::string_view kNotAllowedText = "Bu cihazın karşı bilgisayara bağlanma izni yok.";
constexpr std::string_view kTooManyText =
    "Karşı bilgisayar şu anda çok fazla bağlantı isteği alıyor. Biraz sonra tekrar deneyin.";
// Used both for the transport's idle timeout and for our own handshake deadline, so the user reads
// the same sentence whichever fires first.
constexpr std::string_view kNoAnswerText = "Karşı bilgisayardan yanıt gelmiyor.";

asio::ip::udp::endpoint to_udp(const SocketAddr& addr) { return {addr.ip, addr.port}; }

}  // namespace

// An empty result means the close says nothing a user could act on, and the caller then supplies
// its own error.
std::optional<TransportError> map_close_reason(const net::quic::CloseReason& r) {
    using wire::DenyKind;
    switch (r.kind) {
        case net::quic::CloseKind::transport:
            // Any TLS alert counts as the host not admitting this device, so it gets the same kind
            // and text as kDeviceBlocked below.
            if (r.is_tls_alert()) return TransportError::denied(DenyKind::NotAllowed, std::string(kNotAllowedText));
            if (r.code == net::quic::kConnectionRefused) return TransportError::denied(DenyKind::TooMany, std::string(kTooManyText));
            return std::nullopt;
        case net::quic::CloseKind::application: {
            // Codes are compared as 32-bit values would be only when they fit: 2^32 + 12 is not 12.
            if (r.code == wire::close_code::kSharingStopped && r.reason == wire::close_reason::kSharingRestarted)
                return TransportError::closed(std::string(session::kSharingRestartedText));
            // Must come after the test above: a restart has this same code and differs only in its
            // reason text, so testing the bare code first would report it as a plain stop.
            if (r.code == wire::close_code::kSharingStopped)
                return TransportError::closed("Karşı taraf paylaşımı durdurdu.");
            if (r.code == wire::close_code::kDeviceBlocked)
                return TransportError::denied(DenyKind::NotAllowed, std::string(kNotAllowedText));
            if (r.code == wire::close_code::kTooManyAttempts)
                return TransportError::denied(DenyKind::TooMany, std::string(kTooManyText));
            // Application codes not listed here still count as a refusal, not as an unknown end.
            // The rendezvous route therefore stops at them instead of trying its next way.
            return TransportError::denied(DenyKind::Denied, std::string(default_refusal_text()));
        }
        case net::quic::CloseKind::idle_timeout: return TransportError::timeout(std::string(kNoAnswerText));
        case net::quic::CloseKind::local: return TransportError::cancelled();
        case net::quic::CloseKind::stateless_reset:
        case net::quic::CloseKind::version_mismatch:
        case net::quic::CloseKind::local_error: return std::nullopt;
    }
    // Reached only by a kind that has no case above, since each case returns.
    return std::nullopt;
}

// The fallback comes back in two cases: the connection is still open, or it closed in a way
// map_close_reason has no error for.
TransportError close_reason_error(const net::quic::Connection& connection, TransportError fallback) {
    auto reason = connection.close_reason();
    if (!reason) return fallback;
    if (auto mapped = map_close_reason(*reason)) return std::move(*mapped);
    return fallback;
}

asio::awaitable<base::Result<net::quic::ConnectionPtr, TransportError>> wait_host_handshake(
    net::quic::ConnectionPtr connection, std::chrono::nanoseconds timeout,
    const std::shared_ptr<identity::trust::PinnedServerVerifier>& verifier, base::TaskGroup& tasks) {
    // The handshake wait runs in a task of the viewer's group, so that the deadline can abandon it
    // whatever the transport does with cancellation; the task holds the connection until it ends.
    auto established = [](net::quic::ConnectionPtr c) -> asio::awaitable<base::Status<net::quic::CloseReason>> {
        co_return co_await c->established();
    };
    auto& clock = *base::real_task_clock();
    base::Instant deadline = base::Instant::max();  // a time-out too long to add waits for the transport
    (void)base::checked_add(clock.now(), timeout, deadline);
    // `established` takes its own copy of the handle, so the wait can go on in `tasks` after this
    // coroutine has returned with a timeout.
    auto waiting = base::until_deadline(clock, deadline, established(connection), &tasks);
    auto result = co_await std::move(waiting);
    // An empty outer result means the deadline passed; a filled one holds the handshake's own
    // success or close reason.
    if (!result) {
        // Abandoned without an application close of its own: the handle simply goes.
        co_return base::Err{TransportError::timeout(std::string(kNoAnswerText))};
    }
    if (result->has_value()) co_return connection;

    // Asked before the close reason: a refused key can also end the handshake with a TLS alert,
    // which map_close_reason would report as NotAllowed, and the caller would never learn that the
    // key differed.
    if (verifier) {
        if (auto seen = verifier->mismatch())
            co_return base::Err{TransportError::host_key_mismatch(*seen)};
    }
    const auto& reason = result->error();
    if (auto mapped = map_close_reason(reason)) co_return base::Err{std::move(*mapped)};
    co_return base::Err{TransportError::connect(reason.describe())};
}

// `options` is taken by value because the coroutine moves the access code and the name out of it
// at the end; `device` and `tasks` are references and must outlive the wait.
asio::awaitable<base::Result<ConnectedHost, TransportError>> open_viewer_endpoint(ConnectOptions options,
                                                                          const identity::DeviceIdentity& device,
                                                                          asio::any_io_executor executor,
                                                                          base::TaskGroup& tasks) {
    // Without an expected fingerprint the verifier pins nothing, and the key is first learnt from
    // verify_peer_identity below.
    auto verifier = std::make_shared<identity::trust::PinnedServerVerifier>(options.expected_fingerprint);
    auto config = identity::trust::build_viewer_client_config(device, verifier, std::nullopt);
    if (!config) co_return base::Err{std::move(config).error()};

    const bool v6 = options.addr.ip.is_v6();
    asio::ip::udp::endpoint local(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v4::any()),
                                  0);
    net::quic::EndpointOptions eo;
    eo.ipv6_dual_stack = true;
    auto endpoint = net::quic::Endpoint::bind(executor, local, eo);
    if (!endpoint) co_return base::Err{TransportError::connect(base::system_error_text(endpoint.error()))};

    auto started = (*endpoint)->connect(to_udp(options.addr), *config, std::string(identity::trust::kViewerServerName));
    if (!started) co_return base::Err{TransportError::connect(started.error())};

    auto connection = co_await wait_host_handshake(*started, options.handshake_timeout, verifier, tasks);
    if (!connection) co_return base::Err{std::move(connection).error()};

    // Has to run before the connection is moved into the record, since it reads the key through
    // that handle.
    auto peer = net::quic::verify_peer_identity(**connection, options.expected_fingerprint);
    if (!peer) co_return base::Err{std::move(peer).error()};

    ConnectedHost host;
    host.peer = std::move(*peer);
    host.access_code = std::move(options.access_code);
    host.viewer_name = std::move(options.viewer_name);
    host.answer_timeout = options.answer_timeout;
    host.connection = std::move(*connection);
    host.endpoint = std::move(*endpoint);
    host.features = options.features;
    // Tells connect_direct whether the handshake already settled the identity; when false, the key
    // must still be looked up in the known-host list.
    host.pinned = options.expected_fingerprint.has_value();
    host.known = false;
    host.route = session::ConnectRoute::direct;
    co_return host;
}

}  // namespace ryn::viewer::connect
