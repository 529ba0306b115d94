/*
 * Connects to a host at one known address and settles whose key answered. connect_direct looks up
 * the key stored for the address, lets a key the user just accepted override it, and opens the
 * connection. A host reached without a pinned key passes confirm_unpinned_host, and a refused key
 * goes to identify_mismatched_host; both end in check_host_identity when the user must decide.
 * Other failures are recorded and translated here.
 */
#include "viewer/connect/route_direct.hpp"

#include <asio/this_coro.hpp>

#include "viewer/connect/failure_row.hpp"
#include "viewer/connect/host_identity.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::connect {
namespace {

// The known host last reached at this address, and the key the connection must then present.
struct AddressEntry {
    // Kept even when `expected` is replaced by an accepted key, so that an identity answer can
    // still refer to the stored entry.
    std::optional<KnownHost> matched;
    std::optional<Fingerprint> expected;
};

// Both fields are set together or stay empty together; the first entry with the address wins.
AddressEntry find_address_entry(ViewerState& state, const std::string& addr_text) {
    AddressEntry out;
    for (const auto& h : known_hosts_copy(state)) {
        // Compares text, so it matches only addresses stored in the form format_socket_addr gives;
        // the same IP on another port is a different entry.
        if (h.last_addr == addr_text) {
            out.matched = h;
            out.expected = h.fingerprint;
            break;
        }
    }
    return out;
}

// An empty `expected` makes the attempt accept whichever key the host presents. The access code
// stays unset.
ConnectOptions attempt_options(ViewerState& state, SocketAddr addr, std::optional<Fingerprint> expected) {
    ConnectOptions opts;
    if (auto n = state.host().viewer_name(); !n.empty()) opts.viewer_name = std::move(n);
    opts.handshake_timeout = state.options().handshake_timeout;
    opts.answer_timeout = state.options().answer_timeout;
    opts.addr = addr;
    opts.features = 1;
    opts.expected_fingerprint = expected;
    return opts;
}

// A host reached without a fixed key goes on only when its key is listed; otherwise the
// connection is dropped and the user is asked.
base::Status<CommandError> confirm_unpinned_host(ViewerState& state, ConnectedHost& host,
                                           const std::optional<KnownHost>& matched, SocketAddr addr) {
    // An unpinned attempt means no entry had this address, so `matched` is empty here and a
    // changed key can show only through a shared device number.
    auto found = find_known_host(known_hosts_copy(state), matched, host.peer);
    if (found.kind == KnownHostCheck::Kind::trusted) {
        host.known = true;
        return base::ok;
    }
    host.connection->close(wire::close_code::kAbandoned, wire::close_reason::kCancelled);
    // Copied first because the next line empties the record, which lets go of the connection and
    // the endpoint before the user is asked.
    const identity::PeerIdentity peer = host.peer;
    host = ConnectedHost{};
    return base::Err{check_host_identity(state, matched, peer, addr)};
}

// The handshake refused the presented key. Its fingerprint is taken from the error, or learnt from
// a second handshake that pins nothing and is dropped at once.
asio::awaitable<CommandError> identify_mismatched_host(ViewerState& state, const TransportError& error,
                                                        const std::optional<KnownHost>& matched, SocketAddr addr) {
    std::optional<identity::PeerIdentity> presented;
    // With the fingerprint in the error, as wait_host_handshake puts it there, no second
    // connection is needed.
    if (const auto& fp = error.fingerprint()) presented = identity::PeerIdentity::from_fingerprint(*fp);
    if (!presented) {
        ConnectOptions learn = attempt_options(state, addr, std::nullopt);
        // This connection serves only to read the key, so the viewer's name is not handed over.
        learn.viewer_name.reset();
        learn.handshake_timeout = state.options().learn_key_timeout;
        auto ex = co_await asio::this_coro::executor;
        auto second = co_await open_viewer_endpoint(std::move(learn), state.host().device_identity(), ex, *state.tasks());
        // The first handshake already proved that the key differs, so the answer stays a mismatch,
        // whatever made the second one fail. It carries no fingerprint to confirm.
        if (!second) {
            record_connect_failure(state, format_socket_addr(addr), "kimlik kayıtlı olandan farklı");
            co_return viewer_error_to_command_error(TransportError::host_key_mismatch());
        }
        presented = second->peer;
        second->connection->close(wire::close_code::kAbandoned, wire::close_reason::kCancelled);
    }
    co_return check_host_identity(state, matched, *presented, addr);
}

}  // namespace

asio::awaitable<base::Result<RouteResult, CommandError>> connect_direct(ViewerState& state, SocketAddr addr,
                                                                  std::string target_text,
                                                                  std::optional<Fingerprint> accepted) {
    auto entry = find_address_entry(state, format_socket_addr(addr));
    // If key A is listed and the user accepted B, the handshake pins B: a host showing B passes
    // without a list lookup, and one showing A is now the mismatch.
    if (accepted) entry.expected = accepted;

    emit_connect_progress(state.host().events(), ConnectStep::connecting);
    auto ex = co_await asio::this_coro::executor;
    auto opts = attempt_options(state, addr, entry.expected);
    auto reached = co_await open_viewer_endpoint(std::move(opts), state.host().device_identity(), ex, *state.tasks());
    if (reached) {
        ConnectedHost host = std::move(*reached);
        // A pinned host has already proved the expected key in the handshake and skips the list.
        if (!host.pinned)
            if (auto confirmed = confirm_unpinned_host(state, host, entry.matched, addr); !confirmed)
                co_return base::Err{std::move(confirmed).error()};
        co_return RouteResult{std::move(host), addr, false};
    }
    const TransportError& error = reached.error();
    // Handled before the general failure below because this answer may ask the user to compare
    // keys, and its rows are written on the way there.
    if (error.kind() == wire::TransportErrorKind::HostKeyMismatch) {
        auto answer = co_await identify_mismatched_host(state, error, entry.matched, addr);
        co_return base::Err{std::move(answer)};
    }
    record_connect_failure(state, target_text, viewer_error_text(error));
    co_return base::Err{viewer_error_to_command_error(error)};
}

}  // namespace ryn::viewer::connect
