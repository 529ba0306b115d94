#include "rendezvous/server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sodium.h>

#include <fmt/format.h>

#include <deque>

#include "base/race.hpp"
#include "base/spare_memory.hpp"
#include "base/task_fault.hpp"
#include "base/watch.hpp"
#include "identity/trust/client_config.hpp"
#include "identity/trust/credentials.hpp"
#include "net/quic/peer_identity.hpp"
#include "identity/trust/verifiers.hpp"
#include "net/framing/framing.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/clock.hpp"
#include "base/log.hpp"
#include "rendezvous/server/codec.hpp"
#include "rendezvous/server/rate_windows.hpp"
#include "rendezvous/server/source_counts.hpp"

namespace ryn::rendezvous::server {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using Frame = std::vector<std::uint8_t>;
using OutChannel = asio::experimental::concurrent_channel<void(asio::error_code, Frame)>;
using IpAddress = asio::ip::address;

namespace {

// How long ended connections are left to settle (their closing periods) before their memory goes
// back to the system.
constexpr auto kMemoryReturnDelay = std::chrono::seconds(5);

// The largest `Peer` answer the host's addresses can take part in: the largest session number,
// an IPv6 public address. Local addresses are kept only as far as such an answer still fits.
std::vector<SocketAddress> fitting_local_addresses(std::vector<SocketAddress> addrs, std::size_t cap,
                                                   const identity::Fingerprint& key) {
    if (addrs.size() > cap) addrs.resize(cap);
    const SocketAddress widest(asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535);
    while (!addrs.empty() && !encode_rv_event(Peer{~std::uint64_t{0}, key, widest, addrs})) addrs.pop_back();
    return addrs;
}

struct Client {
    net::quic::ConnectionPtr conn;
    identity::Fingerprint fingerprint{};
    std::string device_id;
    SocketAddress observed;
    std::shared_ptr<OutChannel> out;
    bool registered = false;
    bool answered_once = false;
    std::vector<SocketAddress> local_addrs;
    std::deque<std::chrono::steady_clock::time_point> registrations;  // within the last minute
    std::deque<std::uint64_t> introductions;  // its own as a viewer, oldest first (under the server's mutex)
};

struct Introduction {
    std::weak_ptr<Client> viewer;
    std::weak_ptr<Client> host;
    std::chrono::steady_clock::time_point expires;
    bool relayed = false;  // it has had its relay grant
};

struct RelayUse {
    std::weak_ptr<Client> host;
    std::weak_ptr<Client> viewer;
    identity::Fingerprint viewer_key{};
    IpAddress viewer_ip;
};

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

bool valid_target(const std::string& t) {
    if (t.size() != 9 || t[0] == '0') return false;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// False when the event does not encode (nothing is sent then).
bool send_to(const std::shared_ptr<Client>& c, const RvEvent& event) {
    auto frame = encode_rv_event(event);
    if (!frame) return false;
    if (c->out) c->out->try_send(asio::error_code{}, std::move(*frame));
    return true;
}

std::string close_reason_text(std::uint64_t code) {
    // ASCII reasons on the wire; the client names the codes itself.
    static constexpr const char* kReasons[] = {"olagan",        "mesaj cok buyuk", "mesaj anlasilmadi",
                                               "cok fazla mesaj", "ayni kimlik",   "kayitsiz sure doldu",
                                               "sunucu kapaniyor", "kimlik okunamadi", "adres degisti"};
    return code < std::size(kReasons) ? kReasons[code] : "hata";
}

}  // namespace

struct RendezvousServer::Impl : std::enable_shared_from_this<RendezvousServer::Impl> {
    asio::any_io_executor executor;
    ServerOptions options;
    identity::trust::ServerConfigPtr server_config;
    std::array<std::uint8_t, 64> reset_secret{};
    UdpRelay* relay = nullptr;
    std::shared_ptr<base::TaskClock> clock = base::real_task_clock();

    mutable std::mutex mutex;
    net::quic::EndpointPtr endpoint;
    SocketAddress bound;
    std::map<std::string, std::shared_ptr<Client>> hosts;
    std::map<std::uint64_t, Introduction> introductions;
    // Introductions by the time they expire (all live equally long, so oldest first).
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> introduction_expiry;
    std::map<std::uint64_t, RelayUse> relays;
    std::size_t connections = 0;
    std::uint64_t departures = 0;         // admitted attempts and connections that ended
    bool memory_return_pending = false;   // a hand-back is waiting for departures to settle
    Fault fault = Fault::None;
    std::uint64_t fault_code = 0;
    std::optional<SocketAddress> reported_host_address;
    bool stopped = false;

    // Admission: attempts from their acceptance to the end of their handshake, and to the end of
    // their connection.
    struct AdmissionTicket;
    std::size_t handshakes = 0;
    std::size_t admitted = 0;
    std::unique_ptr<SourceCounts> handshakes_by_source;
    std::unique_ptr<SourceCounts> admitted_by_source;
    // Attempts in their handshake, oldest first.
    std::map<std::uint64_t, std::weak_ptr<AdmissionTicket>> in_flight;
    std::uint64_t next_attempt = 0;
    // Use limits.
    std::unique_ptr<RateWindows<identity::Fingerprint>> lookups_by_key;
    std::unique_ptr<RateWindows<IpAddress>> lookups_by_source;
    std::unique_ptr<RateWindows<std::pair<std::string, identity::Fingerprint>>> introductions_by_viewer;
    std::unique_ptr<RateWindows<std::pair<std::string, IpAddress>>> introductions_by_source;
    std::map<identity::Fingerprint, std::size_t> relays_by_viewer;
    std::unique_ptr<SourceCounts> relays_by_source;
    // Refusal counts: since the start, and since the last summary in the log.
    ServerCounters totals;
    ServerCounters unreported;
    std::optional<base::Instant> last_report;
    bool report_scheduled = false;  // a summary waits for its interval to pass
    std::shared_ptr<base::WatchCell<bool>> stopping = base::WatchCell<bool>::create(false);

    void log(const std::string& line) const {
        if (options.log) options.log(line);
        else base::log_network_line(line);
    }

    std::chrono::steady_clock::time_point now() const {
        return options.clock ? options.clock() : std::chrono::steady_clock::now();
    }

    // With the mutex held: a summary line when one is due (`now_anyway`: whenever anything is
    // unreported, as at shutdown), for the caller to log after unlocking.
    std::optional<std::string> refusal_report(bool now_anyway = false) {
        const auto now = clock->now();
        if (!now_anyway && last_report && now - *last_report < options.refusal_report_interval) return std::nullopt;
        const auto& u = unreported;
        if (u.retries + u.refused_handshakes + u.refused_connections + u.refused_lookups + u.refused_relays +
                u.evicted_handshakes + u.refused_registrations + u.trimmed_registrations ==
            0)
            return std::nullopt;
        last_report = now;
        auto line = fmt::format(
            "sınırlar: {} bağlantı denemesinden adres kanıtı istendi, {} el sıkışma ve {} bağlantı reddedildi, "
            "{} takılan el sıkışma yer açmak için kapatıldı, {} arama ve {} aktarıcı isteği geri çevrildi, "
            "{} kayıtta fazla yerel adres atıldı, {} bağlantı çok sık kaydolduğu için kapatıldı (şu an {} el sıkışma, "
            "{} bağlantı; başlangıçtan beri {} adres kanıtı, {} el sıkışma, {} bağlantı, {} arama, {} aktarıcı reddi)",
            u.retries, u.refused_handshakes, u.refused_connections, u.evicted_handshakes, u.refused_lookups,
            u.refused_relays, u.trimmed_registrations, u.refused_registrations, handshakes, admitted, totals.retries,
            totals.refused_handshakes, totals.refused_connections, totals.refused_lookups, totals.refused_relays);
        unreported = {};
        return line;
    }

    // Counts one refusal of `field` and logs a summary when one is due; when it is not yet, the
    // summary is written once its interval has passed, whether or not anything else happens by
    // then (the tail of a burst must not wait for the next refusal, however late it comes).
    void refused(std::uint64_t ServerCounters::*field) {
        std::optional<std::string> line;
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            ++(totals.*field);
            ++(unreported.*field);
            line = refusal_report();
            if (!line && !report_scheduled && !stopped) schedule = report_scheduled = true;
        }
        if (line) log(*line);
        if (schedule) report_when_due();
    }

    void report_when_due() {
        std::weak_ptr<Impl> weak = shared_from_this();
        auto task = [weak]() -> asio::awaitable<void> {
            std::shared_ptr<base::TaskClock> task_clock;
            std::shared_ptr<base::WatchCell<bool>> stop;
            base::Instant due;
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                task_clock = self->clock;
                stop = self->stopping;
                due = (self->last_report ? *self->last_report : self->clock->now()) +
                      std::chrono::duration_cast<base::Instant::duration>(self->options.refusal_report_interval);
            } else {
                co_return;
            }
            // Shutdown ends the wait (and writes the summary itself).
            auto wait = [stop, task_clock, due]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                auto stopped = stop->wait_for([](bool v) { return v; });
                auto slept = task_clock->sleep_until(due);
                (void)co_await (std::move(stopped) || std::move(slept));
            };
            co_await base::race_on_strand<void>(std::move(wait));
            auto self = weak.lock();
            if (!self) co_return;
            std::optional<std::string> line;
            {
                std::lock_guard lock(self->mutex);
                self->report_scheduled = false;
                if (!self->stopped) line = self->refusal_report();
            }
            if (line) self->log(*line);
        };
        asio::co_spawn(executor, std::move(task), base::report_task_faults());
    }

    enum class Admission { admit, retry, refuse_handshake, refuse_connection };

    // The claim of one admitted attempt on the handshake and connection counts.
    struct AdmissionTicket {
        std::shared_ptr<Impl> impl;
        IpAddress address;
        bool validated;
        std::uint64_t order;
        std::weak_ptr<net::quic::Connection> conn;
        bool in_handshake = true;  // guarded by impl->mutex
        AdmissionTicket(std::shared_ptr<Impl> i, IpAddress a, bool v, std::uint64_t o)
            : impl(std::move(i)), address(a), validated(v), order(o) {}
        AdmissionTicket(const AdmissionTicket&) = delete;
        AdmissionTicket& operator=(const AdmissionTicket&) = delete;
        void handshake_over() {
            std::lock_guard lock(impl->mutex);
            handshake_over_locked();
        }
        void handshake_over_locked() {
            if (!in_handshake) return;
            in_handshake = false;
            if (impl->handshakes > 0) --impl->handshakes;
            impl->handshakes_by_source->remove(address);
            impl->in_flight.erase(order);
        }
        ~AdmissionTicket() {
            bool hand_back = false;
            {
                std::lock_guard lock(impl->mutex);
                handshake_over_locked();
                if (impl->admitted > 0) --impl->admitted;
                impl->admitted_by_source->remove(address);
                ++impl->departures;
                hand_back = !impl->memory_return_pending && !impl->stopped;
                if (hand_back) impl->memory_return_pending = true;
            }
            if (hand_back) impl->return_memory_when_settled();
        }
    };

    // The heap keeps the pages that ended connections leave (an attack's attempts going, a crowd
    // of clients leaving) unless told to give them back; a connection's state also outlives its
    // end by its closing period. So once connections end, the spare memory goes back a few
    // seconds later, and again after each few seconds in which more ended, until none do: at most
    // one hand-back in each such wait, and none while nothing ends, however many stay connected.
    // The hand-back runs on a thread of its own: with thousands of connections' worth freed it
    // takes far longer than anybody's packets should wait.
    std::shared_ptr<std::atomic<std::int64_t>> longest_memory_return_us = std::make_shared<std::atomic<std::int64_t>>(0);
    void return_memory_when_settled() {
        std::weak_ptr<Impl> weak = shared_from_this();
        auto task = [weak]() -> asio::awaitable<void> {
            std::shared_ptr<base::TaskClock> clock;
            std::uint64_t seen = 0;
            if (auto self = weak.lock()) {
                clock = self->clock;
                std::lock_guard lock(self->mutex);
                seen = self->departures;
            }
            for (;;) {
                if (!clock) co_return;
                co_await clock->sleep_for(kMemoryReturnDelay);
                auto self = weak.lock();
                if (!self) co_return;
                base::return_spare_memory([longest = self->longest_memory_return_us](std::chrono::microseconds took) {
                    auto seen_longest = longest->load();
                    while (took.count() > seen_longest && !longest->compare_exchange_weak(seen_longest, took.count())) {
                    }
                });
                std::lock_guard lock(self->mutex);
                ++self->totals.memory_returns;
                if (self->departures == seen || self->stopped) {
                    self->memory_return_pending = false;
                    co_return;
                }
                seen = self->departures;
            }
        };
        asio::co_spawn(executor, std::move(task), base::report_task_faults());
    }

    // With the mutex held: the attempt in its handshake that gives way to a newcomer from
    // `address`, of those `among` accepts: of the network holding the most of them, of its
    // source holding the most, the oldest (a tie goes against the newcomer's own). For a proven
    // newcomer, attempts without proof go first. Nothing when `among` accepts none.
    std::shared_ptr<AdmissionTicket> giving_way(const IpAddress& address, bool validated,
                                                const std::function<bool(const AdmissionTicket&)>& among) {
        std::vector<std::shared_ptr<AdmissionTicket>> candidates;
        bool unproven = false;
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            auto t = it->second.lock();
            if (!t) {
                it = in_flight.erase(it);
                continue;
            }
            if (among(*t)) {
                unproven = unproven || !t->validated;
                candidates.push_back(std::move(t));
            }
            ++it;
        }
        if (validated && unproven) std::erase_if(candidates, [](const auto& t) { return t->validated; });
        if (candidates.empty()) return nullptr;
        auto most = [](auto key, const auto& from, const IpAddress& own) {
            std::map<IpAddress, std::size_t> held;
            for (const auto& t : from) ++held[key(t->address)];
            auto best = held.begin();
            for (auto it = held.begin(); it != held.end(); ++it) {
                if (it->second > best->second || (it->second == best->second && it->first == own)) best = it;
            }
            return best->first;
        };
        const auto network = most(network_of, candidates, network_of(address));
        std::erase_if(candidates, [&](const auto& t) { return network_of(t->address) != network; });
        const auto source = most(source_of, candidates, source_of(address));
        for (const auto& t : candidates) {  // oldest first, as in_flight is
            if (source_of(t->address) == source) return t;
        }
        return nullptr;
    }

    // With the mutex held: when the share of `address`'s source or network is full, the attempt
    // that makes room there for a proven newcomer. An attempt without proof of its source or
    // network goes first; else, with the network's share full, the source holding the most of it
    // gives way to one below its fair part (the share over the sources holding places there);
    // else the newcomer's own source's oldest.
    std::shared_ptr<AdmissionTicket> room_in_share(const IpAddress& address) {
        const auto source = source_of(address);
        const auto network = network_of(address);
        auto of_source = [&](const AdmissionTicket& t) { return source_of(t.address) == source; };
        if (handshakes_by_source->of_source(address) >= options.max_handshakes_per_address)
            return giving_way(address, true, of_source);
        auto unproven_of_network = [&](const AdmissionTicket& t) { return !t.validated && network_of(t.address) == network; };
        if (auto t = giving_way(address, true, unproven_of_network)) return t;
        std::map<IpAddress, std::size_t> held;
        for (const auto& [order, weak] : in_flight) {
            if (auto t = weak.lock(); t && network_of(t->address) == network) ++held[source_of(t->address)];
        }
        const std::size_t own = held.contains(source) ? held[source] : 0;
        const std::size_t sources = held.size() + (own == 0 ? 1 : 0);
        if (own * sources < options.max_handshakes_per_network)
            return giving_way(address, true, [&](const AdmissionTicket& t) { return network_of(t.address) == network; });
        return giving_way(address, true, of_source);
    }

    // With the mutex held. An attempt without proof of its address never takes a place that a
    // proven one may need: past the threshold, or with its source's or network's share full, it
    // is asked for proof instead. A proven one is not refused for a full share or a full table:
    // another attempt gives way (`evicted`, for the caller to close after unlocking).
    Admission admit(const std::shared_ptr<Impl>& self, const IpAddress& address, bool validated,
                    std::shared_ptr<AdmissionTicket>& ticket, std::shared_ptr<AdmissionTicket>& evicted) {
        if (!validated && handshakes >= options.retry_threshold) return Admission::retry;
        if (admitted >= options.max_connections || admitted_by_source->full(address)) return Admission::refuse_connection;
        if (handshakes_by_source->full(address)) {
            if (!validated) return Admission::retry;
            evicted = room_in_share(address);
        } else if (handshakes >= options.max_handshakes) {
            evicted = giving_way(address, validated, [](const AdmissionTicket&) { return true; });
        }
        if (evicted) evicted->handshake_over_locked();
        if (handshakes >= options.max_handshakes || handshakes_by_source->full(address)) return Admission::refuse_handshake;
        ++handshakes;
        handshakes_by_source->add(address);
        ++admitted;
        admitted_by_source->add(address);
        ticket = std::make_shared<AdmissionTicket>(self, address, validated, next_attempt++);
        in_flight[ticket->order] = ticket;
        return Admission::admit;
    }

    base::Status<std::string> bind(const SocketAddress& where) {
        net::quic::EndpointOptions eo;
        eo.server = server_config;
        eo.reset_secret = reset_secret;
        auto ep = net::quic::Endpoint::bind(executor, where, eo);
        if (!ep) return base::Err{ep.error().message()};
        std::lock_guard lock(mutex);
        endpoint = *ep;
        bound = endpoint->local_address();
        return base::ok;
    }

    void start_accepting() {
        auto self = shared_from_this();
        net::quic::EndpointPtr ep;
        {
            std::lock_guard lock(mutex);
            ep = endpoint;
        }
        auto loop = [self, ep]() -> asio::awaitable<void> { co_await self->accept_loop(ep); };
        asio::co_spawn(executor, std::move(loop), base::report_task_faults());
    }

    asio::awaitable<void> accept_loop(net::quic::EndpointPtr ep) {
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
            ticket->conn = *conn;
            auto self = shared_from_this();
            auto serve_one = [self, c = std::move(*conn), ticket]() -> asio::awaitable<void> {
                co_await self->serve(c, ticket);
            };
            asio::co_spawn(executor, std::move(serve_one), base::report_task_faults());
        }
    }

    asio::awaitable<void> writer(net::quic::SendStream send, std::shared_ptr<OutChannel> out) {
        for (;;) {
            auto [ec, frame] = co_await out->async_receive(as_tuple(use_awaitable));
            if (ec) co_return;
            auto written = co_await send.write_all(frame);
            if (!written) co_return;
        }
    }

    asio::awaitable<void> expire_unregistered(std::shared_ptr<Client> c) {
        auto closed = c->conn->closed();
        if (co_await base::until_deadline(*clock, clock->now() + options.unregistered_lifetime, std::move(closed))) co_return;
        bool registered;
        {
            std::lock_guard lock(mutex);
            registered = c->registered;
        }
        if (!registered) c->conn->close(kRvCloseUnregisteredExpired, close_reason_text(kRvCloseUnregisteredExpired));
    }

    asio::awaitable<void> serve(net::quic::ConnectionPtr conn, std::shared_ptr<AdmissionTicket> ticket) {
        {
            auto op = conn->established();
            const auto limit = ticket->validated ? options.validated_handshake_timeout : options.handshake_timeout;
            auto r = co_await base::until_deadline(*clock, clock->now() + limit, std::move(op));
            ticket->handshake_over();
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
        client->out = std::make_shared<OutChannel>(executor, 64);
        {
            std::lock_guard lock(mutex);
            ++connections;
        }
        auto self = shared_from_this();
        auto expiry = [self, client]() -> asio::awaitable<void> { co_await self->expire_unregistered(client); };
        asio::co_spawn(executor, std::move(expiry), base::report_task_faults());

        auto control = co_await conn->accept_bi();
        if (control) {
            auto w = [self, send = std::move(control->send), out = client->out]() mutable -> asio::awaitable<void> {
                co_await self->writer(std::move(send), out);
            };
            asio::co_spawn(executor, std::move(w), base::report_task_faults());
            co_await read_requests(client, control->recv);
        }
        forget(client);
    }

    asio::awaitable<void> read_requests(const std::shared_ptr<Client>& client, net::quic::RecvStream& recv) {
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
            if (!apply_fault(client)) continue;
            handle(client, *request);
        }
    }

    // False when the request is not to be answered normally.
    bool apply_fault(const std::shared_ptr<Client>& c) {
        Fault f;
        std::uint64_t code;
        {
            std::lock_guard lock(mutex);
            f = fault;
            code = fault_code;
        }
        const bool first = !c->answered_once;
        c->answered_once = true;
        switch (f) {
            case Fault::None: return true;
            case Fault::Silence: return false;
            case Fault::OversizeFrame:
                if (!first) return true;
                c->out->try_send(asio::error_code{}, Frame{0x00, 0x00, 0x07, 0xD0});
                return false;
            case Fault::BadCbor:
                if (first) c->out->try_send(asio::error_code{}, Frame{0x00, 0x00, 0x00, 0x01, 0xFF});
                return true;
            case Fault::WrongFirstAnswer:
                if (!first) return true;
                send_to(c, Pong{c->observed});
                return false;
            case Fault::CloseWithCode:
                c->conn->close(code, close_reason_text(code));
                return false;
            case Fault::ForgedPeer: return true;
        }
        return true;
    }

    void handle(const std::shared_ptr<Client>& c, const RvRequest& request) {
        std::visit([&](const auto& r) { on_request(c, r); }, request);
    }

    void on_request(const std::shared_ptr<Client>& c, const Ping&) { send_to(c, Pong{c->observed}); }

    void on_request(const std::shared_ptr<Client>& c, const Register& r) {
        if (r.version != kRvProtocolVersion) {
            send_to(c, RegisterFailed{RegisterError::Version});
            return;
        }
        // A registration is renewed when the host's addresses change, now and then; one that
        // comes again and again is spending the server's time, and its connection goes.
        const auto now = this->now();
        while (!c->registrations.empty() && now - c->registrations.front() >= std::chrono::minutes(1))
            c->registrations.pop_front();
        if (c->registrations.size() >= options.registrations_per_minute) {
            refused(&ServerCounters::refused_registrations);
            c->conn->close(kRvCloseTooMany, close_reason_text(kRvCloseTooMany));
            return;
        }
        c->registrations.push_back(now);
        // Every lookup answer must still fit in one frame with the addresses kept.
        auto local_addrs = fitting_local_addresses(r.local_addrs, options.max_local_addrs, c->fingerprint);
        // Counted in the summary only: a stranger reconnecting again and again must not write a
        // line each time.
        if (local_addrs.size() < r.local_addrs.size()) refused(&ServerCounters::trimmed_registrations);
        std::unique_lock lock(mutex);
        if (c->registered) {
            c->local_addrs = local_addrs;
            lock.unlock();
            send_to(c, Registered{c->device_id, c->observed});
            return;
        }
        auto it = hosts.find(c->device_id);
        std::shared_ptr<Client> displaced;
        if (it != hosts.end() && it->second != c) {
            if (it->second->fingerprint != c->fingerprint) {
                // Another key whose number collides with this one's: the number stays with its holder.
                lock.unlock();
                send_to(c, RegisterFailed{RegisterError::IdInUse});
                return;
            }
            // The same identity from elsewhere: the latest connection holds the number, the earlier
            // one is told so and waits before it tries again.
            displaced = it->second;
            displaced->registered = false;
            hosts.erase(it);
        }
        if (!displaced && hosts.size() >= options.max_hosts) {
            lock.unlock();
            send_to(c, RegisterFailed{RegisterError::ServerFull});
            return;
        }
        c->registered = true;
        c->local_addrs = std::move(local_addrs);
        hosts[c->device_id] = c;
        lock.unlock();
        if (displaced) displaced->conn->close(kRvCloseSameIdentity, close_reason_text(kRvCloseSameIdentity));
        send_to(c, Registered{c->device_id, c->observed});
    }

    void on_request(const std::shared_ptr<Client>& c, const Lookup& r) {
        if (r.version != kRvProtocolVersion) {
            send_to(c, LookupFailed{LookupError::Version});
            return;
        }
        const auto now = this->now();
        const IpAddress source = source_of(c->observed.address());
        {
            // One key on many connections, or many keys from one address, share one allowance.
            std::unique_lock lock(mutex);
            if (!lookups_by_key->available(c->fingerprint, now) || !lookups_by_source->available(source, now)) {
                lock.unlock();
                refused(&ServerCounters::refused_lookups);
                send_to(c, LookupFailed{LookupError::RateLimited});
                return;
            }
            lookups_by_key->try_take(c->fingerprint, now);
            lookups_by_source->try_take(source, now);
        }
        if (!valid_target(r.target_id)) {
            send_to(c, LookupFailed{LookupError::Invalid});
            return;
        }
        std::unique_lock lock(mutex);
        auto it = hosts.find(r.target_id);
        if (it == hosts.end()) {
            lock.unlock();
            send_to(c, LookupFailed{LookupError::NotFound});
            return;
        }
        auto host = it->second;
        // Every hit sends the host an `Incoming`: a host is told of a bounded number of lookups
        // by each viewer, by key and by address, so strangers spending their share do not
        // spend anybody else's.
        const std::pair by_key{host->device_id, c->fingerprint};
        const std::pair by_source{host->device_id, source};
        if (!introductions_by_viewer->available(by_key, now) || !introductions_by_source->available(by_source, now)) {
            lock.unlock();
            refused(&ServerCounters::refused_lookups);
            send_to(c, LookupFailed{LookupError::RateLimited});
            return;
        }
        introductions_by_viewer->try_take(by_key, now);
        introductions_by_source->try_take(by_source, now);
        expire_introductions(now);
        std::uint64_t session_id = 0;
        do {
            randombytes_buf(&session_id, sizeof session_id);
        } while (session_id == 0 || introductions.contains(session_id));
        const auto expires = now + options.introduction_lifetime;
        introductions[session_id] = Introduction{c, host, expires};
        introduction_expiry.emplace_back(expires, session_id);
        c->introductions.push_back(session_id);
        auto local = host->local_addrs;
        auto host_addr = host->observed;
        if (reported_host_address) {
            host_addr = *reported_host_address;
            local.clear();
        }
        auto host_key = host->fingerprint;
        if (fault == Fault::ForgedPeer) host_key[0] ^= 0x55;
        lock.unlock();
        auto peer = encode_rv_event(Peer{session_id, host_key, host_addr, local});
        if (!peer) {
            // Registration keeps every answer within a frame; should one still not encode, the
            // viewer gets an answer all the same instead of waiting for one that never comes.
            {
                std::lock_guard relock(mutex);
                drop_introduction(session_id);
                ++totals.unencodable_answers;
            }
            log(fmt::format("arama: {} numarası için yanıt kodlanamadı ({} yerel adres); arayana bulunamadı yanıtı gönderildi",
                            r.target_id, local.size()));
            send_to(c, LookupFailed{LookupError::NotFound});
            return;
        }
        send_to(host, Incoming{session_id, c->fingerprint, c->device_id, c->observed});
        c->out->try_send(asio::error_code{}, std::move(*peer));
    }

    void on_request(const std::shared_ptr<Client>& c, const RelayRequest& r) {
        auto refuse = [&](RelayError e) { send_to(c, RelayUnavailable{r.session_id, e}); };
        std::unique_lock lock(mutex);
        auto it = introductions.find(r.session_id);
        if (it == introductions.end() || it->second.viewer.lock() != c || it->second.expires <= now()) {
            lock.unlock();
            refuse(RelayError::UnknownSession);
            return;
        }
        // One introduction, one relay: asking again cannot pile up grants that hold places.
        if (it->second.relayed) {
            lock.unlock();
            refused(&ServerCounters::refused_relays);
            refuse(RelayError::UnknownSession);
            return;
        }
        if (!options.relay_enabled || relay == nullptr) {
            lock.unlock();
            refuse(RelayError::Disabled);
            return;
        }
        auto host = it->second.host.lock();
        if (!host || !host->registered || host->conn->close_reason()) {
            lock.unlock();
            refuse(RelayError::PeerGone);
            return;
        }
        const IpAddress viewer_ip = plain_address(c->observed.address());
        if (host_relays_full(host) || viewer_relays_full(c->fingerprint, viewer_ip))
            reclaim_quiet_relays(host, c->fingerprint, viewer_ip);
        if (host_relays_full(host)) {
            lock.unlock();
            refused(&ServerCounters::refused_relays);
            refuse(RelayError::PeerBusy);
            return;
        }
        // One viewer, by key or by address, cannot take the relay's table for itself.
        if (viewer_relays_full(c->fingerprint, viewer_ip)) {
            lock.unlock();
            refused(&ServerCounters::refused_relays);
            refuse(RelayError::Full);
            return;
        }
        // Each side's token counts only from the address its control connection comes from.
        const IpAddress host_ip = plain_address(host->observed.address());
        it->second.relayed = true;
        lock.unlock();
        auto opened = relay->open(host_ip, viewer_ip);
        if (!opened) {
            // Not granted: the introduction is still good for asking again.
            lock.lock();
            if (auto again = introductions.find(r.session_id); again != introductions.end()) again->second.relayed = false;
            lock.unlock();
            if (opened.error() == RelayError::Full) refused(&ServerCounters::refused_relays);
            refuse(opened.error());
            return;
        }
        lock.lock();
        ++relays_by_viewer[c->fingerprint];
        relays_by_source->add(viewer_ip);
        relays[opened->relay_id] = RelayUse{host, c, c->fingerprint, viewer_ip};
        lock.unlock();
        send_to(host, RelayGrant{r.session_id, opened->port, opened->host_token});
        send_to(c, RelayGrant{r.session_id, opened->port, opened->viewer_token});
    }

    // With the mutex held: whether the host has all the relays it may have, counting only those
    // both sides primed (a grant nobody took up holds no place of the host's), and whether the
    // viewer, by key or by address or network, has.
    bool host_relays_full(const std::shared_ptr<Client>& host) const {
        std::size_t primed = 0;
        for (const auto& [id, use] : relays) {
            if (use.host.lock() == host && relay->primed(id)) ++primed;
        }
        return primed >= options.max_relays_per_host;
    }
    bool viewer_relays_full(const identity::Fingerprint& viewer_key, const IpAddress& viewer_ip) const {
        const auto by_key = relays_by_viewer.find(viewer_key);
        return (by_key != relays_by_viewer.end() && by_key->second >= options.max_relays_per_viewer) ||
               relays_by_source->full(viewer_ip);
    }

    // With the mutex held: closes the relays of this host, viewer key or viewer address that
    // have carried nothing for `relay_reclaim_quiet`, so their places count no longer.
    void reclaim_quiet_relays(const std::shared_ptr<Client>& host, const identity::Fingerprint& viewer_key,
                              const IpAddress& viewer_ip) {
        if (relay == nullptr) return;
        for (auto it = relays.begin(); it != relays.end();) {
            const auto next = std::next(it);
            const bool shares = it->second.host.lock() == host || it->second.viewer_key == viewer_key ||
                                source_of(it->second.viewer_ip) == source_of(viewer_ip);
            const auto quiet = shares ? relay->quiet_for(it->first) : std::nullopt;
            if (quiet && *quiet >= options.relay_reclaim_quiet) {
                const auto id = it->first;
                drop_relay_use(it);
                relay->close(id);
                ++totals.reclaimed_relays;
            }
            it = next;
        }
    }

    // With the mutex held: the grant's counts go, the entry goes.
    void drop_relay_use(std::map<std::uint64_t, RelayUse>::iterator it) {
        if (auto k = relays_by_viewer.find(it->second.viewer_key); k != relays_by_viewer.end() && --k->second == 0)
            relays_by_viewer.erase(k);
        relays_by_source->remove(it->second.viewer_ip);
        relays.erase(it);
    }

    void relay_closed(std::uint64_t relay_id) {
        std::lock_guard lock(mutex);
        auto it = relays.find(relay_id);
        if (it == relays.end()) return;
        drop_relay_use(it);
    }

    void forget(const std::shared_ptr<Client>& c) {
        std::vector<std::uint64_t> closing;
        {
            std::lock_guard lock(mutex);
            // A relay ends with its host's control connection. The viewer's ends once the
            // viewer has reached the host (it hangs up then, and the connection runs on through
            // the relay until it goes quiet); before that, the relay goes with it.
            for (auto it = relays.begin(); it != relays.end();) {
                const auto next = std::next(it);
                const auto host = it->second.host.lock();
                const auto viewer = it->second.viewer.lock();
                const bool host_gone = !host || host == c;
                const bool viewer_left_early = (!viewer || viewer == c) && relay && !relay->carried_both_ways(it->first);
                if (host_gone || viewer_left_early) {
                    closing.push_back(it->first);
                    drop_relay_use(it);
                }
                it = next;
            }
            forget_locked(c);
        }
        for (auto id : closing) {
            if (relay) relay->close(id);
        }
    }

    // With the mutex held: introductions past their time go, from the oldest; each goes from
    // its viewer's list too (its oldest), so no lookup walks more than what has expired.
    void expire_introductions(std::chrono::steady_clock::time_point now) {
        while (!introduction_expiry.empty() && introduction_expiry.front().first <= now) {
            drop_introduction(introduction_expiry.front().second);
            introduction_expiry.pop_front();
        }
    }

    // With the mutex held.
    void drop_introduction(std::uint64_t session_id) {
        auto it = introductions.find(session_id);
        if (it == introductions.end()) return;
        if (auto v = it->second.viewer.lock()) std::erase(v->introductions, session_id);
        introductions.erase(it);
    }

    void forget_locked(const std::shared_ptr<Client>& c) {
        if (c->registered) {
            auto it = hosts.find(c->device_id);
            if (it != hosts.end() && it->second == c) hosts.erase(it);
        }
        for (auto id : c->introductions) introductions.erase(id);
        c->introductions.clear();
        if (connections > 0) --connections;
        c->out->close();
    }
};

base::Result<std::shared_ptr<RendezvousServer>, std::string> RendezvousServer::start(const asio::any_io_executor& executor,
                                                                               const identity::DeviceIdentity& key,
                                                                               ServerOptions options) {
    auto creds = identity::trust::make_tls_credentials(key);
    if (!creds) return base::Err{wire::transport_error_display(creds.error())};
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
    const auto minute = std::chrono::minutes(1);
    impl->lookups_by_key = std::make_unique<RateWindows<identity::Fingerprint>>(options.lookups_per_minute, minute);
    impl->lookups_by_source = std::make_unique<RateWindows<IpAddress>>(options.lookups_per_address_per_minute, minute);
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
    randombytes_buf(impl->reset_secret.data(), impl->reset_secret.size());
    if (auto b = impl->bind(options.listen); !b) return base::Err{std::move(b).error()};
    if (options.relay_enabled) {
        auto relay_options = options.relay;
        relay_options.bind_ip = options.listen.address();
        server->relay_ = std::make_unique<UdpRelay>(relay_options);
        impl->relay = server->relay_.get();
        std::weak_ptr<Impl> weak = impl;
        server->relay_->on_closed([weak](std::uint64_t id) {
            if (auto i = weak.lock()) i->relay_closed(id);
        });
    }
    server->impl_ = impl;
    impl->start_accepting();
    return server;
}

RendezvousServer::~RendezvousServer() {
    stop();
    if (relay_) relay_->on_closed({});
    relay_.reset();
}

SocketAddress RendezvousServer::local_address() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bound;
}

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

void RendezvousServer::set_fault(Fault fault, std::uint64_t close_code) {
    std::lock_guard lock(impl_->mutex);
    impl_->fault = fault;
    impl_->fault_code = close_code;
}

void RendezvousServer::set_reported_host_address(std::optional<SocketAddress> address) {
    std::lock_guard lock(impl_->mutex);
    impl_->reported_host_address = address;
}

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
    if (old) old->abort();
    old.reset();
    if (auto b = impl_->bind(where); !b) return b;
    impl_->start_accepting();
    return base::ok;
}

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
