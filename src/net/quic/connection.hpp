#pragma once
// One QUIC connection, client or server side, living on an endpoint's socket.
// Handles are shared (std::shared_ptr<Connection>); streams keep their connection alive. When the
// last handle goes away an established connection is closed with application code 0 and an empty
// reason; a connection still in its handshake is abandoned silently.
// Every member may be called from any thread; asynchronous ones resume on the caller's executor.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/quic/stream.hpp"
#include "net/quic/types.hpp"

namespace ryn::net::quic {

namespace detail {
struct ConnCore;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(std::shared_ptr<detail::ConnCore> core);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Completes when the handshake is done and the peer's certificate was accepted on both sides
    // (a client waits for HANDSHAKE_DONE, i.e. for the server's check of the client certificate).
    // Fails with how the connection ended.
    asio::awaitable<base::Status<CloseReason>> established();
    bool is_established() const;

    // Opens a stream, waiting for stream credit from the peer.
    asio::awaitable<base::Result<BiStream, CloseReason>> open_bi();
    asio::awaitable<base::Result<SendStream, CloseReason>> open_uni();
    // Next stream the peer opened, in the order their first bytes arrived (with send priorities
    // that need not be the order of their IDs).
    asio::awaitable<base::Result<BiStream, CloseReason>> accept_bi();
    asio::awaitable<base::Result<RecvStream, CloseReason>> accept_uni();

    // Application close with `code` and a short ASCII reason. Later calls change nothing.
    void close(std::uint64_t code, std::string_view reason);
    // Empty while the connection is open.
    std::optional<CloseReason> close_reason() const;
    // Completes once the connection has closed, for whatever reason, with that reason.
    asio::awaitable<CloseReason> closed();

    asio::ip::udp::endpoint remote_address() const;
    // The peer's certificates as presented (end-entity first), DER. Empty before the handshake.
    std::vector<std::vector<std::uint8_t>> peer_certificates() const;
    // The negotiated application protocol, when one was negotiated.
    std::optional<std::string> alpn() const;
    ConnectionStats stats() const;
    bool is_server() const;

    // Run-time widening for an admitted peer: the number of bidirectional streams the peer may
    // have open at once, and the connection-level receive window. Values below the current ones
    // change nothing.
    void set_max_remote_bidi_streams(std::uint64_t count);
    void set_receive_window(std::uint64_t bytes);

    // Identity of the connection (same for every handle), for use as a map key.
    const void* key() const { return core_.get(); }

private:
    std::shared_ptr<detail::ConnCore> core_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace ryn::net::quic
