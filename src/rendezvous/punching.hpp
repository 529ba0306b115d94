#pragma once
// Two small background tasks that open the network path for a brokered QUIC connection. Both
// send from the very socket of their side's QUIC endpoint, so the address translators on the way
// map the same port the QUIC packets then use:
//   punch_holes      00 52 50 to the peer every 200 ms for 3 s;
//   prime_relay_path "RYNR" + the grant's 16-byte token to the relay every 400 ms until its
//                    deadline, or until a relayed connection has arrived (arrival counter changed).
// Neither reads anything; a failed send is logged once per task and the schedule goes on.

#include <array>
#include <atomic>
#include <memory>

#include "base/async_tools.hpp"
#include "net/quic/endpoint.hpp"
#include "rendezvous/clock.hpp"
#include "rendezvous/events.hpp"

namespace ryn::rendezvous {

inline constexpr std::array<std::uint8_t, 3> kPunchDatagram = {0x00, 0x52, 0x50};
std::array<std::uint8_t, 20> relay_datagram(const RelayToken& token);

// The handle of a started task. Aborting ends it at its next wait; dropping the handle does not.
class BackgroundTask {
public:
    BackgroundTask() = default;
    void abort();
    bool finished() const;
    bool valid() const noexcept { return state_ != nullptr; }

    struct State;
    explicit BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

using ArrivalCounter = ryn::base::WatchCell<std::uint64_t>;

BackgroundTask punch_holes(const asio::any_io_executor& executor, net::quic::EndpointPtr socket, SocketAddress target,
                           std::shared_ptr<Clock> clock);

BackgroundTask prime_relay_path(const asio::any_io_executor& executor, net::quic::EndpointPtr socket, SocketAddress relay,
                                RelayToken token, Duration duration, std::shared_ptr<ArrivalCounter> arrivals,
                                std::shared_ptr<Clock> clock);

}  // namespace ryn::rendezvous
