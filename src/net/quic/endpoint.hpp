#pragma once
// QUIC endpoint: one UDP socket that is a server and a client at the same time, on ngtcp2 with
// TLS 1.3 through GnuTLS (Ed25519 certificates only, no tickets, resumption or early data).
//
// Usage (inside an asio::awaitable running on any executor):
//
//   auto ep = quic::Endpoint::bind(io.get_executor(), {asio::ip::make_address("0.0.0.0"), 47624},
//                                  {.server = server_config});
//   if (!ep) ...;                                     // ep.error(): std::error_code of the bind
//   // server role
//   while (auto incoming = co_await (*ep)->accept()) {
//       if (!incoming->remote_address_validated()) { incoming->retry(); continue; }
//       auto conn = incoming->accept();               // or incoming->refuse()
//       if (auto st = co_await (*conn)->established(); !st) ...;   // st.error(): CloseReason
//       auto control = co_await (*conn)->accept_bi(); // BiStream{send, recv}
//   }
//   // client role, on the same socket
//   auto conn = (*ep)->connect(remote, client_config, "ryn");
//   co_await (*conn)->established();
//   auto bi = co_await (*conn)->open_bi();
//   co_await bi->send.write_all(bytes); bi->send.finish();
//   (*conn)->close(12, "paylasim durduruldu");
//
// Threading: the endpoint drives its socket, timers and every connection on one strand of the
// executor given to bind(). All members are safe to call from any thread or coroutine; awaitable
// members do their work on that strand and resume the caller on the caller's executor.
// g++ 12: never build a lambda (or another temporary that owns handles) in the same expression
// as a co_await, e.g. co_spawn(co_await this_coro::executor, [c = conn] ...): the compiler may
// destroy it twice. Name it first, then use it.
// Lifetime: the socket lives while the Endpoint handle is held; dropping it closes every
// connection with application code 0 and releases the socket.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"
#include "identity/trust/tls_config.hpp"
#include "net/quic/types.hpp"

namespace ryn::net::quic {

namespace detail {
struct EndpointCore;
struct PendingAttempt;
}

// Memory one idle server connection takes in this process: the transport's state (about 64 KiB
// of it, sized inside ngtcp2 0.12 and beyond its settings), the TLS session and this layer's own,
// as bench_quic_endpoint measures it (78 KiB) with some room. Data in flight comes on top, up to
// the connection's receive and send windows. For sizing a connection limit from a memory budget.
inline constexpr std::size_t kIdleConnectionBytes = 80 * 1024;

struct EndpointOptions {
    // Server role: incoming attempts are offered through accept(). Null: client only.
    identity::trust::ServerConfigPtr server;
    // Attempts not yet accepted or refused. When they are all taken, a newcomer that has not proved
    // its address gets a Retry; one that has pushes out a waiting attempt of the party (IPv4
    // address, IPv6 /64) with the most waiting, when that party has more than its own, and is
    // refused otherwise.
    std::size_t max_pending_incoming = 128;
    // Packets buffered for one attempt not yet accepted.
    std::size_t max_packets_per_pending = 16;
    // How long a retry token stays valid.
    std::chrono::milliseconds retry_token_lifetime{15'000};
    // Key material for stateless resets. Default: 64 fresh random bytes at bind, so resets only
    // match connections of this very endpoint. Pass the same bytes to a restarted endpoint to let
    // peers of the old one learn at once that their connection is gone.
    std::optional<std::array<std::uint8_t, 64>> reset_secret;
    // Clock for retry tokens (issue and check). Default: the steady clock.
    std::function<std::chrono::nanoseconds()> token_clock;
    // IPv6 sockets: accept IPv4 too (IPv4-mapped addresses). A refusal of the system is ignored.
    bool ipv6_dual_stack = true;
    // Linux UDP segmentation offload where the kernel has it.
    bool gso = true;
    // Tests only: called on the endpoint's strand by send_datagram between its look at the socket
    // (still open, its descriptor) and its send, so that a test can hold a send there while abort()
    // runs.
    std::function<void()> before_datagram_send;
};

// An incoming connection attempt not yet decided. Dropping it undecided refuses it.
class Incoming {
public:
    Incoming(std::shared_ptr<detail::EndpointCore> ep, std::shared_ptr<detail::PendingAttempt> attempt);
    ~Incoming();
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&&) noexcept;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    asio::ip::udp::endpoint remote_address() const;
    // True when the attempt carried a valid retry token from this endpoint.
    bool remote_address_validated() const;
    // For a validated attempt: the time from this endpoint's Retry to the client's answer, which
    // is the client's round trip (and whatever the client took to answer). Nothing otherwise.
    std::optional<std::chrono::nanoseconds> retry_round_trip() const;

    // Starts the server handshake. Fails with the QUIC layer's text when the attempt cannot
    // become a connection (the endpoint closed, the first packet does not decode).
    base::Result<ConnectionPtr, std::string> accept();
    // Closes the attempt with CONNECTION_REFUSED without creating a connection.
    void refuse();
    // Asks the client to prove its address (stateless retry). Fails when the attempt already
    // went through a retry; the attempt is then dropped, which refuses it.
    base::Status<std::string> retry();
    // Drops the attempt without an answer.
    void ignore();

private:
    std::shared_ptr<detail::EndpointCore> ep_;
    std::shared_ptr<detail::PendingAttempt> attempt_;
};

class Endpoint {
public:
    // Creates the UDP socket bound to `local` (port 0: the system picks one) and starts driving it.
    static base::Result<std::shared_ptr<Endpoint>, std::error_code> bind(const asio::any_io_executor& executor,
                                                                   const asio::ip::udp::endpoint& local,
                                                                   EndpointOptions options = {});
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    asio::ip::udp::endpoint local_address() const;

    // Next incoming attempt; empty once the endpoint is closed or has no server role.
    asio::awaitable<std::optional<Incoming>> accept();

    // Starts a client connection. `server_name` overrides the configuration's SNI name.
    // Fails at once (QUIC layer's text) when the attempt cannot start (closed endpoint, bad
    // configuration, address family the socket cannot reach).
    base::Result<ConnectionPtr, std::string> connect(const asio::ip::udp::endpoint& remote, const identity::trust::ClientConfigPtr& config,
                                               std::optional<std::string> server_name = std::nullopt);

    // Closes every connection with an application code and reason; the endpoint stays usable.
    void close_all(std::uint64_t code, std::string_view reason);
    // close_all, then stops offering incoming attempts (pending accept() calls yield nothing).
    void close(std::uint64_t code, std::string_view reason);
    // Completes once no connection is left (closing and draining ones included).
    asio::awaitable<void> wait_idle();
    std::size_t connection_count() const;
    // Connections held, connection states not yet freed, strangers' datagrams; any thread.
    EndpointStats stats() const;

    // Sends one plain UDP datagram from the endpoint's socket (hole punching, relay priming).
    // Fails with bad_file_descriptor once the endpoint has been stopped.
    asio::awaitable<std::error_code> send_datagram(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);

    // Stops at once, whoever else still holds the endpoint: nothing more is sent to any peer,
    // every connection still open ends with `local`, and the socket is released before it
    // returns, so a restart can bind the same port next. The host's shutdown ends with it once its
    // connections have had their time to close; tests use it to stand for a process that died.
    // Any thread: a datagram being sent at that moment (send_datagram, a connection's packets)
    // went out before or fails with bad_file_descriptor, and never leaves through a socket that
    // takes over the descriptor afterwards.
    void abort();

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
    std::shared_ptr<detail::EndpointCore> core_;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace ryn::net::quic
