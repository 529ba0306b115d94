/*
 * Turns a typed device number into a host's addresses and an open server session. lookup_device
 * checks the number, binds a socket, connects, sends one Lookup and reads events until a Peer or
 * LookupFailed arrives. A Peer answer is then checked against the number asked for, and its
 * addresses pass through the predicates above, which judge IPv4 and IPv6 by separate rules.
 * Failures come back as TransportError values, and only a full success hands the socket and
 * session to the caller.
 */
#include "rendezvous/lookup.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/host_port.hpp"
#include "base/system_error_text.hpp"
#include "rendezvous/failures.hpp"

namespace ryn::rendezvous {
namespace {

struct Judged {
    bool v4 = false;
    asio::ip::address_v4 a4;
    asio::ip::address_v6 a6;
};

// Unwraps an IPv4-mapped IPv6 address first, so the IPv4 range checks cannot be bypassed by
// writing the same address in its IPv6 form. Only the member selected by v4 is meaningful.
Judged judge(const asio::ip::address& ip) {
    if (ip.is_v4()) return {true, ip.to_v4(), {}};
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return {true, asio::ip::make_address_v4(asio::ip::v4_mapped, v6), {}};
    return {false, {}, v6};
}

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
    const auto v = a.to_uint();
    // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. With 12
    // bits the mask is 0xFFF00000, so 0xAC1F0001 reduces to 0xAC100000 and lies in that network.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (v & mask) == (net & mask);
}

bool is_loopback(const asio::ip::address& ip) {
    const auto j = judge(ip);
    return j.v4 ? in_v4(j.a4, 0x7F000000, 8) : j.a6.is_loopback();
}

bool local_network(const asio::ip::address& ip, bool loopback_allowed) {
    const auto j = judge(ip);
    if (j.v4) {
        // The three private ranges, then link-local and the 100.64/10 shared range used behind
        // carrier NAT.
        if (in_v4(j.a4, 0x0A000000, 8) || in_v4(j.a4, 0xAC100000, 12) || in_v4(j.a4, 0xC0A80000, 16) ||
            in_v4(j.a4, 0xA9FE0000, 16) || in_v4(j.a4, 0x64400000, 10)) {
            return true;
        }
        return loopback_allowed && in_v4(j.a4, 0x7F000000, 8);
    }
    const auto b = j.a6.to_bytes();
    if ((b[0] & 0xFE) == 0xFC) return true;                    // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;    // fe80::/10
    return loopback_allowed && j.a6.is_loopback();
}

}  // namespace

std::optional<std::string> parse_device_number(std::string_view typed) {
    std::string digits;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const auto c = static_cast<unsigned char>(typed[i]);
        if (c >= '0' && c <= '9') {
            // A tenth digit ends the parse at once, which also keeps value far below overflow.
            if (digits.size() == 9) return std::nullopt;
            digits += static_cast<char>(c);
            value = value * 10 + (c - '0');
        } else if (c != ' ' && c != '-') {
            return std::nullopt;  // any other code point, non-ASCII bytes included
        }
    }
    // The lower bound rejects a leading zero: "012-345-678" has nine digits but the value
    // 12345678. "123 456 789" passes and returns "123456789".
    if (digits.size() != 9 || value < 100000000) return std::nullopt;
    return digits;
}

bool usable_peer_address(const SocketAddress& a) {
    if (a.port() == 0) return false;
    const auto j = judge(a.address());
    if (j.v4) return !j.a4.is_unspecified() && !j.a4.is_multicast() && j.a4.to_uint() != 0xFFFFFFFF;
    return !j.a6.is_unspecified() && !j.a6.is_multicast();
}

std::vector<SocketAddress> filter_local_addresses(const std::vector<SocketAddress>& reported,
                                                  const SocketAddress& host_addr, const SocketAddress& server_addr) {
    // A loopback address means this same machine, so it is useful only if the server was reached
    // there too.
    const bool loopback_allowed = is_loopback(server_addr.address());
    std::vector<SocketAddress> kept;
    // The limit counts examined entries, not kept ones: if the first four are rejected, a usable
    // fifth is still not looked at.
    for (std::size_t i = 0; i < reported.size() && i < 4; ++i) {
        const auto& a = reported[i];
        // Full equality, scope included (asio compares the whole socket address).
        if (a == host_addr) continue;
        if (!usable_peer_address(a)) continue;
        if (!local_network(a.address(), loopback_allowed)) continue;
        // Compares with the last kept entry, so rejected entries in between do not hide a repeat.
        // A, A, B gives A, B, while A, B, A stays as it is.
        if (!kept.empty() && kept.back() == a) continue;
        kept.push_back(a);
    }
    return kept;
}

// The reference parameters are used across suspension points, so the caller must keep them, and
// the text behind target, alive until the coroutine finishes. The connect step gets the full
// timeout for itself and the wait for the answer gets it again, so the whole call can last longer
// than one timeout.
asio::awaitable<base::Result<LookupResult, TransportError>> lookup_device(Duration timeout,
                                                                    const identity::DeviceIdentity& identity,
                                                                    const RendezvousConfig& config,
                                                                    std::string_view target,
                                                                    const LookupProgress& progress, Clock& clock) {
    auto number = parse_device_number(target);
    if (!number) co_return base::Err{rendezvous_error(RvErrorKind::InvalidId)};
    if (progress) progress("contacting_server");

    // Port 0 lets the system choose a free port. The result carries this same socket onward, so
    // later attempts leave from the port the server saw.
    auto endpoint = net::quic::Endpoint::bind(co_await asio::this_coro::executor,
                                         SocketAddress(asio::ip::make_address("0.0.0.0"), 0));
    if (!endpoint) co_return base::Err{TransportError::connect(base::system_error_text(endpoint.error()))};
    auto client = make_rendezvous_client(identity, config.fingerprint);
    if (!client) co_return base::Err{std::move(client).error()};
    auto session = co_await connect_rendezvous(timeout, *endpoint, *client, config, clock);
    if (!session) co_return base::Err{std::move(session).error()};
    if (progress) progress("looking_up");

    const RvRequest lookup = Lookup{kRvProtocolVersion, *number};
    auto sent = co_await send_rv_request(**session, lookup);
    if (!sent) co_return base::Err{std::move(sent).error()};
    // One deadline covers all events. With a timeout of 10 s and an unrelated event after 4 s, the
    // next wait gets 6 s; passing the full timeout each time would let such events prolong the
    // wait indefinitely.
    const auto deadline = clock.now() + timeout;
    for (;;) {
        const auto now = clock.now();
        const Duration left = deadline > now ? std::chrono::duration_cast<Duration>(deadline - now) : Duration::zero();
        auto event = co_await next_rv_event(**session, left, clock);
        if (!event) co_return base::Err{std::move(event).error()};
        if (auto* failed = std::get_if<LookupFailed>(&*event)) {
            switch (failed->reason) {
                case LookupError::NotFound: co_return base::Err{rendezvous_error(RvErrorKind::HostOffline)};
                case LookupError::RateLimited: co_return base::Err{rendezvous_error(RvErrorKind::RateLimited)};
                case LookupError::Version: co_return base::Err{rendezvous_error(RvErrorKind::Version)};
                case LookupError::Invalid: co_return base::Err{rendezvous_error(RvErrorKind::InvalidId)};
            }
        }
        auto* peer = std::get_if<Peer>(&*event);
        if (!peer) continue;
        // The device number is derived from the first four fingerprint bytes, so an answer
        // carrying another host's key is refused here unless that key gives the same number.
        const auto first = std::span<const std::uint8_t, 4>(peer->host_fingerprint.data(), 4);
        if (identity::device_number_from_fingerprint(first) != *number) {
            co_return base::Err{rendezvous_error(RvErrorKind::BadAnswer,
                                           "sunucunun bildirdiği kimlik sorulan numarayla tutarlı değil")};
        }
        if (!usable_peer_address(peer->host_addr)) {
            co_return base::Err{rendezvous_error(RvErrorKind::BadAnswer, fmt::format("sunucu geçersiz bir adres bildirdi ({})",
                                                                               base::host_port_text(peer->host_addr)))};
        }
        LookupResult result;
        // Must run before the session is moved into the result, because it still asks the session
        // for the server's address.
        result.host_local_addrs =
            filter_local_addresses(peer->host_local_addrs, peer->host_addr, (*session)->server_addr());
        result.session_id = peer->session_id;
        result.host_fingerprint = peer->host_fingerprint;
        result.host_addr = peer->host_addr;
        result.endpoint = std::move(*endpoint);
        result.session = std::move(*session);
        co_return result;
    }
}

}  // namespace ryn::rendezvous
