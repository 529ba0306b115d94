// The rendezvous server: starting and stopping, accepting attempts, serving a connection and
// reading its requests; its other jobs are listed in server_impl.hpp.

#include "rendezvous/server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include "base/race.hpp"
#include "base/spare_memory.hpp"
#include "base/task_fault.hpp"
#include "identity/trust/client_config.hpp"
#include "identity/trust/credentials.hpp"
#include "identity/trust/verifiers.hpp"
#include "net/framing/framing.hpp"
#include "net/quic/peer_identity.hpp"
#include "rendezvous/clock.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/server/codec.hpp"
#include "rendezvous/server/server_impl.hpp"

namespace ryn::rendezvous::server {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using detail::close_reason_text;
using detail::IpAddress;
using detail::send_to;

namespace {

// One bidirectional stream and no unidirectional ones, so a client has its control stream and
// nothing else. With no keep-alive from this side, a client that falls silent is dropped after 30
// s. The 64 KiB receive windows still hold dozens of request frames, which are at most 1024 bytes
// each.
identity::trust::TransportSettings server_transport() {
    identity::trust::TransportSettings t;
    t.max_idle_timeout = std::chrono::milliseconds(30'000);
    t.keep_alive_interval = std::nullopt;
    t.initial_rtt = std::chrono::milliseconds(333);
    t.max_streams_bidi = 1;
    t.max_streams_uni = 0;
    t.stream_receive_window = 65536;
    t.connection_receive_window = 65536;
    t.send_window = 1'000'000;
    return t;
}

// A client's connection as a misbehaviour sees it.
class ClientForMisbehaviour final : public Misbehaviour::Client {
public:
    // Borrows the caller's shared_ptr rather than copying it, so an instance must not outlive the
    // pointer it was built from; answer_normally keeps one on its stack for a single call.
    explicit ClientForMisbehaviour(const std::shared_ptr<detail::Client>& c) : c_(c) {}
    SocketAddress observed() const override { return c_->observed; }
    // Skips the encoder, so a test can put bytes on the wire that encode_rv_event would not
    // produce.
    void send_raw(std::vector<std::uint8_t> bytes) override { c_->out->try_send(asio::error_code{}, std::move(bytes)); }
    void send(const RvEvent& event) override { send_to(c_, event); }
    void close(std::uint64_t code) override { c_->conn->close(code, close_reason_text(code)); }

private:
    const std::shared_ptr<detail::Client>& c_;
};

}  // namespace

namespace detail {

// False means the event could not be encoded. True does not mean it was delivered: try_send never
// waits, and its result is ignored, so a frame that finds the client's queue full is dropped
// without notice. That lets callers use this without being held up by a slow reader.
bool send_to(const std::shared_ptr<Client>& c, const RvEvent& event) {
    auto frame = encode_rv_event(event);
    if (!frame) return false;
    if (c->out) c->out->try_send(asio::error_code{}, std::move(*frame));
    return true;
}

// The close code is the index into the table, so the order of the entries is part of the protocol:
// 6 gives "sunucu kapaniyor", while 9 is past the last entry and gives "hata". A new code needs
// its text at its own position.
std::string close_reason_text(std::uint64_t code) {
    // ASCII reasons on the wire; the client names the codes itself.
    static constexpr const char* kReasons[] = {"olagan",        "mesaj cok buyuk", "mesaj anlasilmadi",
                                               "cok fazla mesaj", "ayni kimlik",   "kayitsiz sure doldu",
                                               "sunucu kapaniyor", "kimlik okunamadi", "adres degisti"};
    return code < std::size(kReasons) ? kReasons[code] : "hata";
}

}  // namespace detail

// Used by start() and again by restart(), with the same configuration and reset secret both times.
// The mutex is taken only after the socket is open, so a failed bind leaves endpoint and bound as
// they were.
base::Status<std::string> RendezvousServer::Impl::bind(const SocketAddress& where) {
    net::quic::EndpointOptions eo;
    eo.server = server_config;
    eo.reset_secret = reset_secret;
    auto ep = net::quic::Endpoint::bind(executor, where, eo);
    if (!ep) return base::Err{ep.error().message()};
    std::lock_guard lock(mutex);
    endpoint = *ep;
    // Asked of the endpoint rather than copied from `where`: if port 0 was requested, this holds
    // the port really given, and restart() comes back on it.
    bound = endpoint->local_address();
    return base::ok;
}

// The loop is handed the endpoint current at this moment and keeps to it, so after restart() the
// loop of the old endpoint cannot take attempts from the new one. The captured self keeps the Impl
// alive while the loop runs.
void RendezvousServer::Impl::start_accepting() {
    auto self = shared_from_this();
    net::quic::EndpointPtr ep;
    {
        std::lock_guard lock(mutex);
        ep = endpoint;
    }
    auto loop = [self, ep]() -> asio::awaitable<void> { co_await self->accept_loop(ep); };
    asio::co_spawn(executor, std::move(loop), base::report_task_faults());
}

// Admission is decided under the mutex, but everything done to a connection as a result happens
// after it is released. The loop ends when the endpoint has no more attempts to give.
asio::awaitable<void> RendezvousServer::Impl::accept_loop(net::quic::EndpointPtr ep) {
    for (;;) {
        auto incoming = co_await ep->accept();
        if (!incoming) co_return;
        const IpAddress address = plain_address(incoming->remote_address().address());
        Admission decision;
        std::shared_ptr<AdmissionTicket> ticket, evicted;
        {
            std::lock_guard lock(mutex);
            decision = admit(shared_from_this(), address, incoming->remote_address_validated(), ticket, evicted);
        }
        if (evicted) {
            refused(&ServerCounters::evicted_handshakes);
            if (evicted->validated) {
                std::lock_guard lock(mutex);
                ++totals.evicted_proven_handshakes;
            }
            // One that finished its handshake just now keeps its connection; it only gave
            // up a place it no longer needed.
            if (auto c = evicted->conn.lock(); c && !c->is_established()) c->close(kRvCloseNormal, "el sikisma");
        }
        // In the cases that turn an attempt away, `continue` goes on to the next attempt of the
        // outer loop; only `break` leaves the switch and reaches accept() below.
        switch (decision) {
            case Admission::retry:
                // Stateless: the attempt is forgotten until it comes back with the token.
                refused(&ServerCounters::retries);
                (void)incoming->retry();
                continue;
            case Admission::refuse_handshake:
                refused(&ServerCounters::refused_handshakes);
                incoming->refuse();
                continue;
            case Admission::refuse_connection:
                refused(&ServerCounters::refused_connections);
                incoming->refuse();
                continue;
            case Admission::admit: break;
        }
        auto conn = incoming->accept();
        if (!conn) continue;
        // Has to come before *conn is moved into the lambda below. Through it, a later attempt
        // that evicts this one finds the connection to close.
        ticket->conn = *conn;
        auto self = shared_from_this();
        auto serve_one = [self, c = std::move(*conn), ticket]() -> asio::awaitable<void> {
            co_await self->serve(c, ticket);
        };
        asio::co_spawn(executor, std::move(serve_one), base::report_task_faults());
    }
}

// The one place that writes to the control stream. Senders only queue frames, so frames leave
// whole and in the order queued, even when several parties send to the same client. It ends when
// the channel reports an error or a write fails.
asio::awaitable<void> RendezvousServer::Impl::writer(net::quic::SendStream send, std::shared_ptr<OutChannel> out) {
    for (;;) {
        auto [ec, frame] = co_await out->async_receive(as_tuple(use_awaitable));
        if (ec) co_return;
        auto written = co_await send.write_all(frame);
        if (!written) co_return;
    }
}

// Races the connection's own end against the deadline, so a connection that closes early does not
// keep its Client here for the full time. The registration is looked at once, at the deadline:
// with the default of 120 s, a client that registers after 119 s stays.
asio::awaitable<void> RendezvousServer::Impl::expire_unregistered(std::shared_ptr<Client> c) {
    auto closed = c->conn->closed();
    if (co_await base::until_deadline(*clock, clock->now() + options.unregistered_lifetime, std::move(closed))) co_return;
    bool registered;
    {
        std::lock_guard lock(mutex);
        registered = c->registered;
    }
    if (!registered) c->conn->close(kRvCloseUnregisteredExpired, close_reason_text(kRvCloseUnregisteredExpired));
}

// Runs a connection from handshake to end: handshake within its limit, identity from the
// certificate, then the control stream until reading stops. The early returns come before the
// client is counted and so skip forget(); past that point the normal path ends in it.
asio::awaitable<void> RendezvousServer::Impl::serve(net::quic::ConnectionPtr conn, std::shared_ptr<AdmissionTicket> ticket) {
    {
        auto op = conn->established();
        // By default 3 s for an attempt that proved its address and 10 s for one that did not.
        const auto limit = ticket->validated ? options.validated_handshake_timeout : options.handshake_timeout;
        auto r = co_await base::until_deadline(*clock, clock->now() + limit, std::move(op));
        // Called before the result is looked at, so a failed or late handshake ends its ticket's
        // handshake stage just as a successful one does.
        ticket->handshake_over();
        // An empty r means the deadline passed first; an r holding a failure means the handshake
        // itself went wrong.
        if (!r || !*r) {
            conn->close(kRvCloseNormal, "el sikisma");
            co_return;
        }
    }
    auto peer = net::quic::peer_identity(*conn);
    if (!peer) {
        conn->close(kRvCloseIdentityUnreadable, close_reason_text(kRvCloseIdentityUnreadable));
        co_return;
    }
    auto client = std::make_shared<Client>();
    client->conn = conn;
    client->fingerprint = peer->fingerprint;
    client->device_id = options.device_number ? options.device_number(peer->fingerprint) : peer->device_id;
    client->observed = conn->remote_address();
    // Room for 64 frames waiting to be written; send_to drops what comes on top of that.
    client->out = std::make_shared<OutChannel>(executor, 64);
    {
        std::lock_guard lock(mutex);
        ++connections;
    }
    auto self = shared_from_this();
    auto expiry = [self, client]() -> asio::awaitable<void> { co_await self->expire_unregistered(client); };
    // Started before the wait for the control stream: a client that finishes its handshake and
    // then never opens a stream would otherwise sit in accept_bi for as long as it keeps the
    // connection alive.
    asio::co_spawn(executor, std::move(expiry), base::report_task_faults());

    auto control = co_await conn->accept_bi();
    if (control) {
        auto w = [self, send = std::move(control->send), out = client->out]() mutable -> asio::awaitable<void> {
            co_await self->writer(std::move(send), out);
        };
        asio::co_spawn(executor, std::move(w), base::report_task_faults());
        co_await read_requests(client, control->recv);
    }
    // Reached also when no control stream came. It ends the relays that depend on this client and
    // takes the client out of the server's state.
    forget(client);
}

// Requests of one client are handled one after another, in the order they arrive. A frame that
// breaks the framing rules or cannot be decoded closes the connection with its own code; any other
// read error just ends the loop, and serve() then forgets the client.
asio::awaitable<void> RendezvousServer::Impl::read_requests(const std::shared_ptr<Client>& client, net::quic::RecvStream& recv) {
    for (;;) {
        auto payload = co_await net::framing::read_frame(recv, kRvMaxPayload);
        if (!payload) {
            if (payload.error().kind() == wire::TransportErrorKind::Protocol) {
                client->conn->close(kRvCloseTooLarge, close_reason_text(kRvCloseTooLarge));
            }
            co_return;
        }
        auto request = read_rv_request(*payload);
        if (!request) {
            client->conn->close(kRvCloseUndecodable, close_reason_text(kRvCloseUndecodable));
            co_return;
        }
        // A false answer means the misbehaviour has dealt with this request itself; it is skipped,
        // but the connection stays and the next frame is read.
        if (options.misbehaviour && !answer_normally(client)) continue;
        handle(client, *request);
    }
}

bool RendezvousServer::Impl::answer_normally(const std::shared_ptr<Client>& c) {
    const bool first = !c->answered_once;
    // Set before the misbehaviour runs, so `first` is true for one request per connection,
    // whatever is done with that request.
    c->answered_once = true;
    ClientForMisbehaviour client(c);
    return options.misbehaviour->before_answer(client, first);
}

void RendezvousServer::Impl::handle(const std::shared_ptr<Client>& c, const RvRequest& request) {
    // The type held in the variant picks the on_request overload, so a request type added without
    // a handler is caught when compiling.
    std::visit([&](const auto& r) { on_request(c, r); }, request);
}

// The order matters: limits and clock are set before the socket is bound, and accepting starts
// last, so no request can meet an Impl whose relay or limits are not yet in place.
base::Result<std::shared_ptr<RendezvousServer>, std::string> RendezvousServer::start(const asio::any_io_executor& executor,
                                                                               const identity::DeviceIdentity& key,
                                                                               ServerOptions options) {
    auto creds = identity::trust::make_tls_credentials(key);
    if (!creds) return base::Err{wire::transport_error_display(creds.error())};
    // No pinned fingerprint is given, since clients are not known beforehand; serve() takes each
    // one's identity from the key it presents.
    auto any_key = std::make_shared<identity::trust::PinnedServerVerifier>(std::nullopt);
    auto config = std::make_shared<identity::trust::ServerConfig>();
    config->credentials = std::move(*creds);
    config->verify_client = [any_key](std::span<const std::uint8_t> der) { return any_key->check_certificate(der); };
    config->alpn = {identity::trust::kRendezvousAlpn};
    config->transport = server_transport();

    std::shared_ptr<RendezvousServer> server(new RendezvousServer());
    server->fingerprint_ = identity::fingerprint_of_key(key.public_key());
    auto impl = std::make_shared<Impl>();
    impl->executor = executor;
    impl->options = options;
    if (options.task_clock) impl->clock = options.task_clock;
    impl->random_below = options.random_below ? options.random_below : system_random_below();
    const auto minute = std::chrono::minutes(1);
    impl->lookups_by_key = std::make_unique<RateWindows<identity::Fingerprint>>(options.lookups_per_minute, minute);
    impl->lookups_by_source = std::make_unique<RateWindows<IpAddress>>(options.lookups_per_address_per_minute, minute);
    // Keyed by a pair, so each pairing has its own window: with the default of 10 a minute, a
    // viewer that has used up its share towards one host still has 10 for another.
    impl->introductions_by_viewer = std::make_unique<RateWindows<std::pair<std::string, identity::Fingerprint>>>(
        options.introductions_per_minute, minute);
    impl->introductions_by_source = std::make_unique<RateWindows<std::pair<std::string, IpAddress>>>(
        options.introductions_per_address_per_minute, minute);
    impl->handshakes_by_source =
        std::make_unique<SourceCounts>(options.max_handshakes_per_address, options.max_handshakes_per_network);
    impl->admitted_by_source =
        std::make_unique<SourceCounts>(options.max_connections_per_address, options.max_connections_per_network);
    impl->relays_by_source = std::make_unique<SourceCounts>(options.max_relays_per_address, options.max_relays_per_network);
    impl->server_config = std::move(config);
    // Drawn once per start and kept in the Impl. restart() binds with the same secret, which is
    // what lets clients of the old endpoint recognise the stateless resets they get from the new
    // one.
    randombytes_buf(impl->reset_secret.data(), impl->reset_secret.size());
    if (auto b = impl->bind(options.listen); !b) return base::Err{std::move(b).error()};
    if (options.relay_enabled) {
        auto relay_options = options.relay;
        relay_options.bind_ip = options.listen.address();
        server->relay_ = std::make_unique<UdpRelay>(relay_options);
        impl->relay = server->relay_.get();
        // The callback must not keep the Impl alive, and does nothing once it is gone.
        // relay_closed ignores ids it no longer finds, so a relay already dropped by forget() or a
        // reclaim is not counted down twice.
        std::weak_ptr<Impl> weak = impl;
        server->relay_->on_closed([weak](std::uint64_t id) {
            if (auto i = weak.lock()) i->relay_closed(id);
        });
    }
    // Set only once nothing can fail any more. When start() returns an error earlier, the server
    // is destroyed with an empty impl_, which stop() checks for.
    server->impl_ = impl;
    impl->start_accepting();
    return server;
}

RendezvousServer::~RendezvousServer() {
    stop();
    // The callback is taken off before the relay is destroyed, so sessions ending with it no
    // longer call back into the Impl.
    if (relay_) relay_->on_closed({});
    relay_.reset();
}

SocketAddress RendezvousServer::local_address() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bound;
}

// Everything guarded by the mutex is read under one lock, so the figures belong to the same
// moment. Running totals are copied; hosts, introductions and relays are the present sizes of
// their maps.
ServerCounters RendezvousServer::counters() const {
    std::lock_guard lock(impl_->mutex);
    ServerCounters c = impl_->totals;
    c.hosts = impl_->hosts.size();
    c.connections = impl_->connections;
    c.introductions = impl_->introductions.size();
    c.handshakes = impl_->handshakes;
    c.relays = impl_->relays.size();
    c.longest_memory_return = std::chrono::microseconds(impl_->longest_memory_return_us->load());
    return c;
}

void RendezvousServer::set_reported_host_address(std::optional<SocketAddress> address) {
    std::lock_guard lock(impl_->mutex);
    impl_->reported_host_address = address;
}

// Clears registrations and introductions but leaves the relays and the running totals alone. If
// binding again fails, the error is returned with no endpoint set and no accept loop started.
base::Status<std::string> RendezvousServer::restart() {
    net::quic::EndpointPtr old;
    SocketAddress where;
    {
        std::lock_guard lock(impl_->mutex);
        old = std::move(impl_->endpoint);
        where = impl_->bound;
        impl_->hosts.clear();
        impl_->introductions.clear();
        impl_->introduction_expiry.clear();
    }
    // abort() rather than the close() used by stop(): clients are to find out from a reset, not
    // from a goodbye. The handle is then let go before bind(), which needs the same port.
    if (old) old->abort();
    old.reset();
    if (auto b = impl_->bind(where); !b) return b;
    impl_->start_accepting();
    return base::ok;
}

// Can be called more than once: the first call sets `stopped` and later ones, such as the
// destructor's, return at once. The report is composed under the mutex but logged after it is
// released, so a log function supplied by the caller never runs with the lock held here.
void RendezvousServer::stop() {
    if (!impl_) return;
    net::quic::EndpointPtr ep;
    std::optional<std::string> line;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        // Once the closes are out, the socket goes with the last handle.
        ep = std::move(impl_->endpoint);
        // What was refused since the last summary is not lost with the process.
        line = impl_->refusal_report(true);
    }
    impl_->stopping->set(true);
    if (line) impl_->log(*line);
    if (ep) ep->close(kRvCloseShuttingDown, close_reason_text(kRvCloseShuttingDown));
}

}  // namespace ryn::rendezvous::server
