/*
 * Reaches a host by its device number, first at its last known address and then over the internet
 * with the help of a rendezvous server. connect_by_device_number finds the expected key and, when
 * there is none, only looks the host up so that the user can compare the fingerprint.
 * connect_via_rendezvous then tries the host's local addresses, its public address and the relay
 * in that order, over the one endpoint the lookup returned. Each attempt pins the expected key,
 * and the reasons of failed ways are gathered for the final error.
 */
#include "viewer/connect/route_rendezvous.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/host_port.hpp"
#include "identity/trust/client_config.hpp"
#include "net/quic/peer_identity.hpp"
#include "rendezvous/failures.hpp"
#include "rendezvous/lookup.hpp"
#include "rendezvous/punching.hpp"
#include "viewer/connect/failure_row.hpp"
#include "viewer/connect/host_identity.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::connect {

using namespace std::chrono_literals;
using wire::RvErrorKind;
using wire::TransportErrorKind;

namespace {

// A refusal is the host's own answer and a cancel is the user's, so another way would not change
// either. Timeouts, connect errors and key mismatches let the next way try.
bool ends_route_at_once(const TransportError& e) {
    return e.kind() == TransportErrorKind::Denied || e.kind() == TransportErrorKind::Cancelled;
}


SocketAddr unmapped(const asio::ip::udp::endpoint& e) {
    auto ip = e.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return SocketAddr{ip, e.port()};
}

// One connection attempt to a host over an endpoint that already exists.
asio::awaitable<base::Result<ConnectedHost, TransportError>> connect_host(net::quic::EndpointPtr endpoint,
                                                                    rendezvous::SocketAddress addr,
                                                                    const Fingerprint& expected,
                                                                    std::chrono::milliseconds initial_rtt,
                                                                    std::chrono::nanoseconds timeout,
                                                                    const identity::DeviceIdentity& device,
                                                                    base::TaskGroup& tasks) {
    auto verifier = std::make_shared<identity::trust::PinnedServerVerifier>(expected);
    auto config = identity::trust::build_viewer_client_config(device, verifier, initial_rtt);
    if (!config) co_return base::Err{std::move(config).error()};
    auto started = endpoint->connect(addr, *config, std::string(identity::trust::kViewerServerName));
    if (!started) co_return base::Err{TransportError::connect(started.error())};
    auto connection = co_await wait_host_handshake(*started, timeout, verifier, tasks);
    // Dropping the handle is not enough here: after a timeout the abandoned wait in `tasks` still
    // holds the connection, and the endpoint lives on for the other attempts. The explicit close
    // ends it.
    if (!connection) {
        (*started)->close(wire::close_code::kAbandoned, wire::close_reason::kCancelled);
        co_return base::Err{std::move(connection).error()};
    }
    auto peer = net::quic::verify_peer_identity(**connection, expected);
    if (!peer) co_return base::Err{std::move(peer).error()};
    // Name, answer timeout and route are left to `finish` in connect_via_rendezvous, which knows
    // the way that won.
    ConnectedHost host;
    host.peer = std::move(*peer);
    host.connection = std::move(*connection);
    host.endpoint = std::move(endpoint);
    host.features = 1;
    // Holds because this attempt cannot be made without an expected key.
    host.pinned = true;
    host.known = false;
    co_return host;
}

// The local addresses all at once: the first success wins, a refusal or a cancel ends the race,
// the attempts that lose are closed as soon as they complete.
struct LocalRace {
    using Outcome = std::shared_ptr<base::Result<ConnectedHost, TransportError>>;
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;
    // Shared, because attempts still running after the race has returned keep sending into it.
    std::shared_ptr<Channel> channel;
    // Set once nobody will read the channel any more; a later success must then close its own
    // connection.
    std::shared_ptr<std::atomic<bool>> decided = std::make_shared<std::atomic<bool>>(false);
};

// Starts one attempt per address in `tasks` and reads the outcomes as they arrive. With an empty
// address list it returns a timeout error at once.
asio::awaitable<base::Result<ConnectedHost, TransportError>> try_local_addresses(
    const rendezvous::LookupResult& lookup, const RendezvousRouteOptions& options, const identity::DeviceIdentity& device,
    base::TaskGroup& tasks, std::optional<TransportError>& latest_failure) {
    const auto ex = co_await asio::this_coro::executor;
    LocalRace race;
    // One slot per address: each attempt sends at most one outcome, so try_send has room even when
    // the reader has already left.
    race.channel = std::make_shared<LocalRace::Channel>(ex, lookup.host_local_addrs.size());
    for (const auto& addr : lookup.host_local_addrs) {
        // The endpoint, address and key are copied into the attempt, but `device` and `tasks` are
        // captured by reference, so both must outlive attempts that lose the race.
        auto attempt = [endpoint = lookup.endpoint, addr, expected = options.expected_fingerprint,
                        timeout = options.local_timeout, &device, &tasks, race]() -> asio::awaitable<void> {
            auto r = co_await connect_host(endpoint, addr, expected, 200ms, timeout, device, tasks);
            // Only a late success needs closing. A late failure goes on to the channel, where it
            // stays unread.
            if (race.decided->load() && r) {
                r->connection->close(wire::close_code::kAbandoned, wire::close_reason::kCancelled);
                co_return;
            }
            race.channel->try_send(asio::error_code{}, std::make_shared<base::Result<ConnectedHost, TransportError>>(std::move(r)));
        };
        tasks.spawn(ex, std::move(attempt));
    }
    // Counts outcomes, not addresses in order: the quickest success wins even if it is last in the
    // list, and the loop ends once each attempt has reported.
    for (std::size_t left = lookup.host_local_addrs.size(); left > 0; --left) {
        auto [ec, outcome] = co_await race.channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || !outcome) break;
        if (*outcome) {
            // Set before the channel is drained. Successes sent earlier are found by the loop
            // below, and those completing later see the flag and close themselves.
            race.decided->store(true);
            // Winners that arrived in the meantime are closed here.
            for (;;) {
                LocalRace::Outcome extra;
                // Returns false when nothing is waiting, which ends the drain without blocking.
                if (!race.channel->try_receive([&](asio::error_code, LocalRace::Outcome o) { extra = std::move(o); })) break;
                if (extra && *extra) (*extra)->connection->close(wire::close_code::kAbandoned, wire::close_reason::kCancelled);
            }
            co_return std::move(**outcome);
        }
        // One refusal stops the whole race, even while other addresses are still being tried.
        if (ends_route_at_once(outcome->error())) {
            race.decided->store(true);
            co_return base::Err{outcome->error()};
        }
        // Overwritten by each failure, so the error reported at the end is the one that arrived
        // last.
        latest_failure = outcome->error();
    }
    race.decided->store(true);
    co_return base::Err{latest_failure.value_or(TransportError::timeout(""))};
}

// Gives the reason half of a detail line; a value without a case reads the same as Full.
std::string_view relay_refusal_text(rendezvous::RelayError e) {
    switch (e) {
        case rendezvous::RelayError::Full: return "aktarıcı dolu";
        case rendezvous::RelayError::UnknownSession: return "tanıştırmanın süresi doldu ya da adres değişti";
        case rendezvous::RelayError::PeerGone: return "karşı bilgisayar çevrimdışı oldu";
        case rendezvous::RelayError::PeerBusy: return "karşı bilgisayar şu anda başka bir aktarılan oturumda";
        case rendezvous::RelayError::Disabled: return "sunucuda aktarıcı kapalı";
    }
    return "aktarıcı dolu";
}

// Builds one detail entry: "A" and "b" become "A: b".
std::string line(std::string_view way, std::string_view reason) {
    std::string out(way);
    out += ": ";
    out += reason;
    return out;
}

}  // namespace

// Requires options.expected_fingerprint; a host whose key is unknown is handled by the caller. The
// result is either a pinned connection or an error that already lists why each way failed.
asio::awaitable<base::Result<ConnectedHost, TransportError>> connect_via_rendezvous(
    RendezvousRouteOptions options, const identity::DeviceIdentity& device, const rendezvous::RendezvousConfig& config,
    std::string device_number, RouteProgress progress, base::TaskGroup& tasks) {
    const auto ex = co_await asio::this_coro::executor;
    auto clock = base::real_task_clock();
    // Lets the steps below report freely when the caller passed an empty callback.
    auto step = [&](ConnectStep s, std::optional<session::ConnectRoute> r = std::nullopt) {
        if (progress) progress(s, r);
    };

    // Lookup (it shows "contacting_server" and "looking_up" itself).
    rendezvous::LookupProgress lookup_progress = [&](std::string_view s) {
        step(s == "contacting_server" ? ConnectStep::contacting_server : ConnectStep::looking_up);
    };
    auto found = co_await rendezvous::lookup_device(options.server_timeout, device, config, device_number,
                                                    lookup_progress, *clock);
    if (!found) co_return base::Err{std::move(found).error()};
    // Holds what the later stages share: the endpoint whose socket the punching, the attempts and
    // the relay use, and the server session that the relay request needs.
    rendezvous::LookupResult lookup = std::move(*found);

    // The server must report the key we expect.
    if (lookup.host_fingerprint != options.expected_fingerprint) {
        // Ends the route before a packet goes to the host. The reported fingerprint travels in the
        // error so that the user can be asked about it.
        co_return base::Err{TransportError::host_key_mismatch(lookup.host_fingerprint)};
    }

    // Punching toward the public address from the shared socket.
    auto punching = rendezvous::punch_holes(ex, lookup.endpoint, lookup.host_addr, clock);
    std::vector<std::string> details;
    // A wrong key met at the public address. It is kept while the relay is tried and then replaces
    // a less telling final error; a success over the relay makes it irrelevant.
    std::optional<TransportError> key_error;
    // The common end of each successful way. The server session is released only here, because
    // until a way has worked the relay may still have to be requested over it.
    auto finish = [&](ConnectedHost host, session::ConnectRoute route) -> base::Result<ConnectedHost, TransportError> {
        punching.abort();
        lookup.session.reset();  // code 0 "bitti"
        host.viewer_name = options.viewer_name;
        host.answer_timeout = options.answer_timeout;
        host.route = route;
        step(ConnectStep::reached, route);
        return host;
    };
    // A remembered key mismatch takes precedence over `kind` and the collected details, since the
    // user has to decide about it.
    auto fail = [&](RvErrorKind kind) -> base::Result<ConnectedHost, TransportError> {
        punching.abort();
        if (key_error) return base::Err{*key_error};
        return base::Err{rendezvous::rendezvous_error_with_details(kind, details)};
    };

    // Local addresses, all at once.
    if (!lookup.host_local_addrs.empty()) {
        step(ConnectStep::trying_local);
        std::optional<TransportError> latest;
        auto local = co_await try_local_addresses(lookup, options, device, tasks, latest);
        if (local) co_return finish(std::move(*local), session::ConnectRoute::local);
        if (ends_route_at_once(local.error())) {
            punching.abort();
            co_return base::Err{local.error()};
        }
        if (local.error().kind() == TransportErrorKind::HostKeyMismatch) {
            details.push_back(line(kWayLocal, "bildirilen yerel adreste başka bir bilgisayar var (kimliği uyuşmuyor)"));
        } else {
            rendezvous::push_error_detail(details, kWayLocal, local.error());
        }
    }

    // The public address, while the punching runs.
    step(ConnectStep::trying_direct);
    {
        // Has to use the same endpoint as the punching, because a hole in a NAT is open only for
        // the port the packets left from.
        auto direct = co_await connect_host(lookup.endpoint, lookup.host_addr, options.expected_fingerprint, 200ms,
                                            options.direct_timeout, device, tasks);
        if (direct) co_return finish(std::move(*direct), session::ConnectRoute::direct);
        if (ends_route_at_once(direct.error())) {
            punching.abort();
            co_return base::Err{direct.error()};
        }
        // Unlike on the local network, the mismatch is remembered here, but the relay is still
        // tried because it may lead to the right host.
        if (direct.error().kind() == TransportErrorKind::HostKeyMismatch) {
            details.push_back(line(kWayDirect, "bildirilen adreste başka bir bilgisayar yanıt verdi (kimliği uyuşmuyor)"));
            key_error = direct.error();
        } else {
            rendezvous::push_error_detail(details, kWayDirect, direct.error());
        }
    }

    // The relay.
    punching.abort();
    step(ConnectStep::trying_relay);
    // Names the session the lookup created; the same id filters the answers below.
    const rendezvous::RvRequest relay_request = rendezvous::RelayRequest{lookup.session_id};
    if (auto sent = co_await rendezvous::send_rv_request(*lookup.session, relay_request); !sent) {
        co_return base::Err{key_error.value_or(std::move(sent).error())};
    }
    // Fixed once, outside the loop, so that unrelated events cannot extend the wait: with a
    // timeout of 8 s and a foreign event after 3 s, the next wait gets 5 s.
    const auto deadline = clock->now() + options.server_timeout;
    std::optional<rendezvous::RelayGrant> grant;
    for (;;) {
        const auto now = clock->now();
        // Clamped at zero, since an event handled right at the deadline would otherwise give a
        // negative wait.
        const auto left = deadline > now ? std::chrono::duration_cast<rendezvous::Duration>(deadline - now)
                                         : rendezvous::Duration::zero();
        auto event = co_await rendezvous::next_rv_event(*lookup.session, left, *clock);
        if (!event) co_return base::Err{key_error.value_or(std::move(event).error())};
        if (auto* refused = std::get_if<rendezvous::RelayUnavailable>(&*event)) {
            // An answer for another session says nothing about this request, so the wait goes on
            // with the time that is left.
            if (refused->session_id != lookup.session_id) continue;
            details.push_back(line(kWayRelay, relay_refusal_text(refused->reason)));
            // PeerGone means that the host itself has left, which the user should read as offline;
            // the other reasons concern the relay.
            co_return fail(refused->reason == rendezvous::RelayError::PeerGone ? RvErrorKind::HostOffline
                                                                                : RvErrorKind::RelayUnavailable);
        }
        // Any other kind of event matches neither branch and is passed over by the next turn of
        // the loop.
        if (auto* g = std::get_if<rendezvous::RelayGrant>(&*event)) {
            if (g->session_id != lookup.session_id) continue;
            grant = *g;
            break;
        }
    }
    // Port 0 cannot be sent to, so the grant is treated as a refusal instead of waiting out the
    // relay timeout.
    if (grant->relay_port == 0) {
        details.push_back(line(kWayRelay, "sunucu geçersiz bir aktarıcı izni yolladı (port 0)"));
        co_return fail(RvErrorKind::RelayUnavailable);
    }
    // The grant supplies the port and token; the IP is the one the server session is already
    // using.
    auto relay_ip = lookup.session->server_addr().address();
    const rendezvous::SocketAddress relay(relay_ip, grant->relay_port);
    // Runs beside the handshake from the same endpoint. Its time is the 250 ms pause below plus
    // the handshake's own limit: a relay_timeout of 5 s gives 5.25 s, so it lasts as long as the
    // attempt.
    auto priming = rendezvous::prime_relay_path(
        ex, lookup.endpoint, relay, grant->token,
        std::chrono::duration_cast<rendezvous::Duration>(options.relay_timeout + 250ms), nullptr, clock);
    {
        // Gives the priming a head start, so that the first handshake packet does not leave before
        // it.
        asio::steady_timer settle(ex, 250ms);
        co_await settle.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Still pins the host's key, so the relay cannot stand in for the host. The first round-trip
    // estimate is 300 ms instead of 200 ms, as the path has an extra hop.
    auto relayed = co_await connect_host(lookup.endpoint, relay, options.expected_fingerprint, 300ms,
                                         options.relay_timeout, device, tasks);
    priming.abort();
    if (relayed) co_return finish(std::move(*relayed), session::ConnectRoute::relay);
    // No way is left after the relay, so a mismatch is returned directly, ahead of any error
    // remembered from the public address.
    if (ends_route_at_once(relayed.error()) || relayed.error().kind() == TransportErrorKind::HostKeyMismatch) {
        co_return base::Err{relayed.error()};
    }
    rendezvous::push_error_detail(details, kWayRelay, relayed.error());
    // Here each way tried has added its reason, so the error can tell the user about all of them.
    co_return fail(RvErrorKind::NoRoute);
}

namespace {

// A failure of the internet route as the user reads it and as the records keep it; a server the
// user set up is named by its address, not by the publisher's name.
CommandError internet_route_failure(ViewerState& state, const std::string& number, const wire::TransportError& error,
                                    const rendezvous::RendezvousConfig& config) {
    // The server name is put into the audit row and the returned message alike, so both name the
    // same server.
    const auto server = rendezvous::self_hosted_server(config);
    record_connect_failure(state, number, rendezvous::name_server(viewer_error_text(error), server));
    auto out = viewer_error_to_command_error(error);
    out.message = rendezvous::name_server(out.message, server);
    return out;
}

// Text that does not parse, port 0 and an unspecified address all give nothing; the caller then
// skips this stage without spending time on it.
std::optional<SocketAddr> read_last_address(const std::string& text) {
    const auto parsed = base::parse_ip_port(text);
    if (!parsed || parsed->port == 0 || parsed->ip.is_unspecified()) return std::nullopt;
    return SocketAddr{parsed->ip, parsed->port};
}

}  // namespace

asio::awaitable<base::Result<RouteResult, CommandError>> connect_by_device_number(ViewerState& state,
                                                                            const ConnectRequest& request) {
    // The target must hold a device number; std::get throws on any other alternative.
    const auto& number = std::get<TargetDeviceNumber>(request.target).digits;

    // The key we expect: a known host with this number, or the fingerprint just accepted.
    std::optional<KnownHost> matched;
    std::optional<Fingerprint> expected;
    for (const auto& h : known_hosts_copy(state)) {
        // The number is not stored but derived from the first four bytes of each fingerprint, so
        // it cannot disagree with the key. The first entry that gives it is used.
        if (identity::device_number_from_fingerprint(std::span<const std::uint8_t, 4>(h.fingerprint.data(), 4)) == number) {
            matched = h;
            expected = h.fingerprint;
            break;
        }
    }
    // An accepted key counts only if it gives the number being called. One that does replaces the
    // listed key, while `matched` keeps the old entry for its address and for an identity answer.
    if (request.accepted &&
        identity::device_number_from_fingerprint(std::span<const std::uint8_t, 4>(request.accepted->data(), 4)) == number) {
        expected = request.accepted;
    }
    const auto setting = state.host().rendezvous_setting();
    const bool usable = setting.kind == rendezvous::RendezvousSetting::Kind::Configured;

    // The last known address.
    bool last_address_failed = false;
    if (matched && expected) {
        if (auto last = read_last_address(matched->last_addr)) {
            emit_connect_progress(state.host().events(), ConnectStep::trying_known_address);
            ConnectOptions opts;
            if (auto n = state.host().viewer_name(); !n.empty()) opts.viewer_name = std::move(n);
            // With the internet route still to come, a stale address may cost only 2 s; without it
            // this is the last chance, so the host gets 10 s.
            opts.handshake_timeout = usable ? std::chrono::nanoseconds(2s) : std::chrono::nanoseconds(10s);
            opts.answer_timeout = 75s;
            opts.addr = *last;
            opts.expected_fingerprint = expected;
            const auto ex = co_await asio::this_coro::executor;
            auto reached = co_await open_viewer_endpoint(std::move(opts), state.host().device_identity(), ex, *state.tasks());
            if (reached) co_return RouteResult{std::move(*reached), *last, false};
            // Only a cancel ends the call here. A refusal or a wrong key does not, because the old
            // address may by now belong to a different computer.
            if (reached.error().kind() == TransportErrorKind::Cancelled) {
                co_return base::Err{viewer_error_to_command_error(reached.error())};
            }
            // Makes the two settings messages below begin by saying that the known address was
            // tried as well.
            last_address_failed = true;
        }
    }

    // The internet stage needs a usable configuration.
    const std::string prefix = last_address_failed ? "Bu bilgisayara son bilinen adresinden ulaşılamadı. " : "";
    if (setting.kind == rendezvous::RendezvousSetting::Kind::Off) {
        auto message = prefix +
                       "Cihaz numarasıyla bağlanmak için internet üzerinden bağlantı gerekir; bu özellik Ayarlar'dan "
                       "kapatılmış. Ayarlar'dan açın ya da karşı bilgisayarın ağ adresini (ör. 192.168.1.20) yazarak "
                       "bağlanın.";
        record_connect_failure(state, number, message);
        co_return base::Err{new_command_error("internet_disabled", message)};
    }
    if (!usable) {
        auto message = prefix +
                       "İnternet bağlantısı henüz yapılandırılmadı. Cihaz numarasıyla bağlanmak için Ayarlar'da bir "
                       "bağlantı sunucusunun adresini ve parmak izini girin ya da karşı bilgisayarın ağ adresini (ör. "
                       "192.168.1.20) yazarak bağlanın.";
        record_connect_failure(state, number, message);
        co_return base::Err{new_command_error("rv_not_configured", message)};
    }
    // Read only after the `usable` test. The reference points into `setting`, which this coroutine
    // holds until it ends.
    const auto& config = *setting.config;

    // Without a key: only the lookup, then the user compares the fingerprint.
    if (!expected) {
        // Shown by hand because the lookup gets an empty progress callback and will report nothing
        // itself.
        emit_connect_progress(state.host().events(), ConnectStep::contacting_server);
        auto clock = base::real_task_clock();
        const rendezvous::LookupProgress none;
        auto found = co_await rendezvous::lookup_device(8s, state.host().device_identity(), config, number, none, *clock);
        if (!found) co_return base::Err{internet_route_failure(state, number, found.error(), config)};
        const auto presented = identity::PeerIdentity::from_fingerprint(found->host_fingerprint);
        // Only the fingerprint was needed, so the server session is not kept open while the user
        // compares it.
        found->session.reset();
        // No address is given, as the host itself was not contacted. Once the user confirms, a
        // request with this fingerprint in `accepted` passes the number check above and takes the
        // full route.
        co_return base::Err{identity_error("unknown_host", std::string(kUnknownHostText),
                                     identity_prompt_details(presented, std::nullopt, std::nullopt))};
    }

    // The route, its steps shown as they come.
    RendezvousRouteOptions options;
    if (auto n = state.host().viewer_name(); !n.empty()) options.viewer_name = std::move(n);
    options.expected_fingerprint = *expected;
    auto& events = state.host().events();
    // Captures the event sink by reference, so the callback must not be kept beyond the viewer
    // state.
    RouteProgress progress = [&events](ConnectStep s, std::optional<session::ConnectRoute> r) { emit_connect_progress(events, s, r); };
    auto routed = co_await connect_via_rendezvous(std::move(options), state.host().device_identity(), config, number,
                                                  std::move(progress), *state.tasks());
    if (routed) {
        // Read before the record is moved into the result. For a relayed connection this is the
        // relay's address, not the host's.
        const auto reached = unmapped(routed->connection->remote_address());
        co_return RouteResult{std::move(*routed), reached, true};
    }
    const auto& error = routed.error();
    if (error.kind() == TransportErrorKind::HostKeyMismatch) {
        // With the presented key known, the user can be shown it next to the stored entry; the
        // address stays empty because the key may have come from the server's report alone.
        if (const auto& fp = error.fingerprint()) {
            co_return base::Err{check_host_identity(state, matched, identity::PeerIdentity::from_fingerprint(*fp), std::nullopt)};
        }
        // Without a fingerprint there is nothing to compare, so the mismatch is recorded and
        // returned as a plain error.
        record_connect_failure(state, number, "kimlik kayıtlı olandan farklı");
        co_return base::Err{viewer_error_to_command_error(TransportError::host_key_mismatch())};
    }
    co_return base::Err{internet_route_failure(state, number, error, config)};
}

}  // namespace ryn::viewer::connect
