#pragma once
// Starting and stopping a host: the QUIC endpoint with its TLS server configuration and bind
// retries, the accept loop with its handshake slots, and the per-connection admission chain.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

#include "base/result.hpp"
#include "host/host_shared.hpp"
#include "identity/device_identity.hpp"
#include "wire/transport_error.hpp"

namespace ryn::host {

class HostHandle {
public:
    ~HostHandle();  // stops the host without waiting
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;

    admission::SocketAddress local_addr;
    net::quic::EndpointPtr endpoint;
    std::shared_ptr<HostShared> shared;
    // The registration's state; closed with the inactive state when no rendezvous is configured.
    std::shared_ptr<RegistrationWatch> registration = RegistrationWatch::create({});
    std::shared_ptr<RegistrationError> registration_error = std::make_shared<RegistrationError>();
    bool registration_running() const { return registration_done_ != nullptr; }

private:
    friend asio::awaitable<base::Result<std::unique_ptr<HostHandle>, wire::TransportError>> start_host(
        HostConfig, const identity::DeviceIdentity&, std::shared_ptr<ConsentHandler>);
    friend asio::awaitable<void> shutdown_host(std::unique_ptr<HostHandle>);
    HostHandle() = default;
    std::shared_ptr<base::WatchCell<bool>> accept_done_ = base::WatchCell<bool>::create(false);
    std::shared_ptr<base::WatchCell<bool>> registration_done_;
};

// Builds the endpoint (binding, retrying an address in use up to 10 times 150 ms apart), starts
// the accept loop (and, with a rendezvous server, the supervised registration) and returns the
// handle.
asio::awaitable<base::Result<std::unique_ptr<HostHandle>, wire::TransportError>> start_host(
    HostConfig config, const identity::DeviceIdentity& identity, std::shared_ptr<ConsentHandler> consent);

// Stops at once: every connection is closed with 12 "paylasim durduruldu". Never waits.
void stop_host(HostHandle& handle);

// stop_host, then at most 2 s for the connections and their tasks to end and 1 s for each of the
// accept loop and the registration; then the endpoint's socket is released, so the port is free
// when it returns.
asio::awaitable<void> shutdown_host(std::unique_ptr<HostHandle> handle);

// The user's disconnect command; true when a session was closed.
bool disconnect_session(HostHandle& handle, std::optional<std::uint64_t> session_id);
// After the device lists changed: ends the active session if its device is no longer admitted.
void disconnect_session_if_blocked(HostHandle& handle);

// What the accept loop does with one attempt: ask for address validation, refuse it (every place
// is held by attempts that do not give way), or admit it with its slot, for which an unproven
// attempt may have given way. Both a refusal and an attempt that gave way are reported as
// `too_many` refusals of their source (summed per source). Attempts from registered relays raise
// the relay activity counter.
struct AttemptDecision {
    enum class Action { retry, refuse, admit } action = Action::refuse;
    std::optional<admission::HandshakeSlot> slot;
};
// `retry_round_trip`: for an attempt that answered the Retry, the time the answer took; the
// attempt keeps its place for about that long before it may give way.
AttemptDecision decide_attempt(HostShared& shared, const admission::SocketAddress& remote, bool address_validated,
                               std::optional<base::Duration> retry_round_trip = std::nullopt);

// The per-connection admission task (the accept loop starts one per attempt that got a slot).
asio::awaitable<void> handle_connection(net::quic::Incoming incoming, admission::HandshakeSlot slot, std::shared_ptr<HostShared> shared);

asio::awaitable<void> accept_loop(net::quic::EndpointPtr endpoint, std::shared_ptr<HostShared> shared,
                                  std::shared_ptr<base::WatchCell<bool>> done);

}  // namespace ryn::host
