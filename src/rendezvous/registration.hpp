#pragma once
// A sharing host stays registered with the rendezvous server under its device number: one
// connection at a time, made from the host's own session endpoint so the server sees the port
// viewers will reach; Register, then Ping every 15 s; punching toward each viewer the server
// announces, priming each granted relay; a jittered, growing wait before every reconnect, until
// the host stops it. Its progress is published as a RegistrationState.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_tools.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/punching.hpp"

namespace ryn::rendezvous {

struct RegistrationState {
    enum class Kind { Stopped, Connecting, Registered, Failed };
    Kind kind = Kind::Stopped;
    SocketAddress public_addr;  // Registered: as the server observes the host
    std::string text;           // Failed: the user message
    std::string server{};       // Failed: the server's address when it is not the built-in one
    friend bool operator==(const RegistrationState&, const RegistrationState&) = default;
};

using RegistrationWatch = ryn::base::WatchCell<RegistrationState>;

// Technical text of the last registration problem; shared with the host engine.
struct LastProblem {
    mutable std::mutex mutex;
    std::optional<std::string> text;
    void set(std::optional<std::string> t) {
        std::lock_guard lock(mutex);
        text = std::move(t);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex);
        return text;
    }
};

struct RegistrationParams {
    RendezvousConfig config;
    SocketAddress local_addr;             // where the session socket is bound
    net::quic::EndpointPtr endpoint;           // the host's session endpoint: connection and datagrams
    RendezvousClient client;
    std::shared_ptr<RegistrationWatch> state;
    std::shared_ptr<ryn::base::WatchCell<bool>> stop;  // true, or closed: stop
    std::function<void(const SocketAddress&)> on_relay;
    std::shared_ptr<ArrivalCounter> relay_arrivals;
    std::shared_ptr<LastProblem> last_problem;
    std::shared_ptr<Clock> clock;
    std::function<double()> random;  // uniform in [0, 1); empty: the system's random source
};

// How long one attempt waits for its connection to the server: long enough for a path with a
// second's round trip to prove its address, finish the handshake and be answered under load.
inline constexpr Duration kRegistrationConnectTimeout = std::chrono::seconds(10);

// The wait before the next attempt: a uniformly random part of the back-off for the first three
// failures, the back-off ±20 % after them, 60 s ±20 % when retrying soon cannot help; never
// below 100 ms.
Duration retry_delay(Duration backoff, std::uint32_t failures, bool long_wait, double r);

// Runs until the stop signal; publishes Stopped at its end.
asio::awaitable<void> run_registration(RegistrationParams params);

}  // namespace ryn::rendezvous
