#pragma once
// One connection to the rendezvous server: QUIC to the pinned server from the caller's own
// endpoint, one bidirectional control stream, a reader task that decodes the server's frames
// into a channel of 16, and every way the connection can fail or end turned into a rendezvous
// failure with a Turkish detail.

#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "identity/device_identity.hpp"
#include "identity/trust/verifiers.hpp"
#include "net/quic/endpoint.hpp"
#include "rendezvous/config.hpp"
#include "rendezvous/clock.hpp"
#include "rendezvous/events.hpp"
#include "rendezvous/protocol.hpp"

namespace ryn::rendezvous {

// The client configuration for the server together with its verifier, whose mismatch slot tells
// which key a refused server presented.
struct RendezvousClient {
    identity::trust::ClientConfigPtr config;
    std::shared_ptr<identity::trust::PinnedServerVerifier> verifier;
};

base::Result<RendezvousClient, TransportError> make_rendezvous_client(const identity::DeviceIdentity& identity,
                                                                const identity::Fingerprint& server_fingerprint);

// What the reader hands over: an event, a frame that could not be read or decoded, or the end
// (delivered after everything queued before it, and again on every later receive).
struct RvItem {
    enum class Kind { Event, Unreadable, Ended };
    Kind kind = Kind::Ended;
    std::optional<RvEvent> event;
};

inline constexpr std::size_t kRvChannelCapacity = 16;

class RvSession {
public:
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, RvItem)>;

    RvSession(SocketAddress server_addr, net::quic::SendStream control, net::quic::ConnectionPtr connection,
              std::shared_ptr<Channel> events, std::shared_ptr<std::atomic<std::uint64_t>> undecodable);
    // Closes the connection with code 0 "bitti" and the reader's channel; the endpoint stays.
    ~RvSession();
    RvSession(const RvSession&) = delete;
    RvSession& operator=(const RvSession&) = delete;

    const SocketAddress& server_addr() const noexcept { return server_addr_; }
    const net::quic::ConnectionPtr& connection() const noexcept { return connection_; }
    std::uint64_t undecodable_frames() const noexcept { return undecodable_->load(); }

    // The next item in arrival order; Ended once the reader has ended.
    asio::awaitable<RvItem> receive();
    // Writes one whole frame (owner only; frames never interleave).
    asio::awaitable<base::Status<net::stream::StreamError>> write(std::span<const std::uint8_t> frame);

private:
    SocketAddress server_addr_;
    net::quic::SendStream control_;
    net::quic::ConnectionPtr connection_;
    std::shared_ptr<Channel> events_;
    std::shared_ptr<std::atomic<std::uint64_t>> undecodable_;
    bool ended_ = false;
};

using RvSessionPtr = std::unique_ptr<RvSession>;

// Resolves the server text, connects from `endpoint` with TLS name "ryn-rv", checks the pin
// again on the established connection, opens the control stream. Each of the three waits is
// bounded by `timeout` on `clock`. Nothing is sent yet.
asio::awaitable<base::Result<RvSessionPtr, TransportError>> connect_rendezvous(Duration timeout, net::quic::EndpointPtr endpoint,
                                                                         const RendezvousClient& client,
                                                                         const RendezvousConfig& config, Clock& clock);

// Encodes and writes one request; an oversize request is refused before anything is written.
asio::awaitable<base::Status<TransportError>> send_rv_request(RvSession& session, const RvRequest& request);

// The next event within `timeout`; an unreadable frame is `rv_version` (once per frame), the end
// of the connection `rv_unreachable` or `rv_version` with the close text.
asio::awaitable<base::Result<RvEvent, TransportError>> next_rv_event(RvSession& session, Duration timeout, Clock& clock);

// The detail text of how a connection ended.
std::string describe_server_close(const net::quic::CloseReason& reason);
// Name of the server's application close code ("olağan kapanış", ..., "bilinmeyen kod").
std::string_view server_close_code_name(std::uint64_t code);

struct RvCloseText {
    std::string message;
    std::string detail;
    bool long_wait = false;
    friend bool operator==(const RvCloseText&, const RvCloseText&) = default;
};

// What the user reads when the connection to the server ended (with no reason known: none).
RvCloseText rv_close_text(const std::optional<net::quic::CloseReason>& reason);
// The message of a server that said it is going away (a stop as much as a restart).
inline constexpr std::string_view kServerClosingText =
    "Molvenia bağlantı sunucusu kapandığını bildirdi. Sunucu yeniden açılınca kendiliğinden bağlanılacak.";

// The server's application close codes.
inline constexpr std::uint64_t kRvCloseNormal = 0;
inline constexpr std::uint64_t kRvCloseTooLarge = 1;
inline constexpr std::uint64_t kRvCloseUndecodable = 2;
inline constexpr std::uint64_t kRvCloseTooMany = 3;
inline constexpr std::uint64_t kRvCloseSameIdentity = 4;
inline constexpr std::uint64_t kRvCloseUnregisteredExpired = 5;
inline constexpr std::uint64_t kRvCloseShuttingDown = 6;
inline constexpr std::uint64_t kRvCloseIdentityUnreadable = 7;
inline constexpr std::uint64_t kRvCloseAddressChanged = 8;

}  // namespace ryn::rendezvous
