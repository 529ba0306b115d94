#include "viewer/connect/connect_flow.hpp"

#include <asio/this_coro.hpp>

#include "wire/text_clean.hpp"
#include "viewer/connect/access_code.hpp"
#include "viewer/connect/failure_row.hpp"
#include "viewer/connect/handshake.hpp"
#include "viewer/connect/host_identity.hpp"
#include "viewer/connect/resolve_name.hpp"
#include "viewer/connect/route_rendezvous.hpp"
#include "viewer/connect/session_start.hpp"
#include "viewer/text.hpp"

namespace ryn::viewer::connect {
namespace {

base::Result<std::optional<Fingerprint>, CommandError> read_accepted_fingerprint(const std::optional<std::string>& text) {
    if (!text) return std::optional<Fingerprint>{};
    auto trimmed = wire::trim_white_space(*text);
    if (trimmed.empty()) return std::optional<Fingerprint>{};
    auto fp = identity::parse_fingerprint_hex(trimmed);
    if (!fp)
        return base::Err{new_command_error("invalid", "Onaylanan kimlik bilgisi anlaşılamadı. Bağlantıyı yeniden deneyin.")};
    return std::optional<Fingerprint>(*fp);
}

// Every failure after the host was reached: one audit row (karsi the host's device number) and the
// command error of the transport error. The host asking for its access code is the usual first
// step of a connection with one: its row is of its own kind, not a failed connection.
CommandError handshake_failure(ViewerState& state, const identity::PeerIdentity& peer, const TransportError& error) {
    const bool code_asked = error.kind() == wire::TransportErrorKind::Denied && error.deny_kind() == wire::DenyKind::PinRequired;
    if (code_asked && !state.attempt_cancelled())
        state.host().audit_insert(AuditRow{"erisim_kodu_istendi", "viewer", peer.device_id, std::nullopt, viewer_error_text(error)});
    else
        record_connect_failure(state, peer.device_id, viewer_error_text(error));
    return viewer_error_to_command_error(error);
}

// The user confirmed this key in the identity dialog, and the host that answered holds it: the
// trust is kept now, as the dialog promised, whatever the host's user then says to the request
// (a refusal, no answer, a wrong code). A session that follows adds the host's name.
void remember_trusted_host(ViewerState& state, const RouteResult& route, const asio::any_io_executor& ex) {
    ReachedHost reached{route.host.peer.fingerprint, route.reached_addr, {}, route.via_internet};
    // The host's name comes with its answer to the request; an entry of this key keeps its own.
    for (const auto& h : known_hosts_copy(state))
        if (h.fingerprint == route.host.peer.fingerprint && h.host_name) reached.host_name = *h.host_name;
    remember_connected_host(state, reached, route.host.route);
    state.tasks()->spawn(ex, [&state]() -> asio::awaitable<void> {
        std::function<void()> save = [&state] { save_known_hosts(state); };
        co_await state.host().run_blocking(std::move(save));
    });
}

}  // namespace

base::Result<ConnectRequest, CommandError> read_connect_request(std::string target,
                                                          std::optional<base::SecretBytes> pin_code,
                                                          std::optional<std::string> accept_fingerprint) {
    auto parsed = parse_connect_target(target);
    if (!parsed) return base::Err{std::move(parsed).error()};
    auto accepted = read_accepted_fingerprint(accept_fingerprint);
    if (!accepted) return base::Err{std::move(accepted).error()};
    auto code = trim_access_code(pin_code);
    pin_code.reset();
    if (code)
        if (auto bad = check_access_code(*code)) return base::Err{std::move(*bad)};
    return ConnectRequest{std::move(*parsed), std::move(target), *accepted, std::move(code)};
}

asio::awaitable<base::Result<RouteResult, CommandError>> reach_host(ViewerState& state, const ConnectRequest& request) {
    if (auto* a = std::get_if<TargetAddress>(&request.target)) {
        auto direct = connect_direct(state, a->addr, request.target_text, request.accepted);
        co_return co_await std::move(direct);
    }
    if (std::holds_alternative<TargetDeviceNumber>(request.target)) {
        auto by_number = connect_by_device_number(state, request);
        co_return co_await std::move(by_number);
    }
    auto resolved = co_await resolve_host_name(state, std::get<TargetHostName>(request.target), request.target_text);
    if (!resolved) co_return base::Err{std::move(resolved).error()};
    auto direct = connect_direct(state, *resolved, request.target_text, request.accepted);
    co_return co_await std::move(direct);
}

asio::awaitable<base::Result<ViewerSessionInfo, CommandError>> connect_viewer(ViewerState& state, std::string target,
                                                                        std::optional<base::SecretBytes> pin_code,
                                                                        std::optional<std::string> accept_fingerprint) {
    auto request = read_connect_request(std::move(target), std::move(pin_code), std::move(accept_fingerprint));
    if (!request) co_return base::Err{std::move(request).error()};

    close_active_viewer(state);

    auto routed = co_await reach_host(state, *request);
    if (!routed) co_return base::Err{std::move(routed).error()};
    RouteResult route = std::move(*routed);
    if (request->accepted && route.host.peer.fingerprint == *request->accepted) {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        remember_trusted_host(state, route, ex);
    }
    route.host.access_code = std::move(request->access_code);

    state.set_pending(route.host.connection);
    emit_connect_progress(state.host().events(), ConnectStep::waiting_approval);
    const identity::PeerIdentity peer = route.host.peer;

    if (auto gate = check_access_code_gate(route.host); !gate)
        co_return base::Err{handshake_failure(state, peer, gate.error())};
    auto control = co_await open_control_stream(*route.host.connection);
    if (!control) co_return base::Err{handshake_failure(state, peer, control.error())};
    auto sent = co_await send_hello(route.host, control->send);
    if (!sent) co_return base::Err{handshake_failure(state, peer, sent.error())};
    auto ack = co_await await_host_answer(route.host, *control, *state.tasks());
    if (!ack) co_return base::Err{handshake_failure(state, peer, ack.error())};

    auto start = start_connected_session(state, std::move(route), std::move(*control), std::move(*ack));
    co_return co_await std::move(start);
}

}  // namespace ryn::viewer::connect
