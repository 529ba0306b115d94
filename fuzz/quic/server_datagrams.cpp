// What anyone on the network can send a listening host before any authentication. Each input
// becomes datagrams sent from a loopback socket to a fresh server endpoint that accepts every
// attempt, as the host does before it looks at a peer:
//   first byte 0: the rest as datagrams, each as a 2-byte big-endian length and its bytes;
//   first byte 1: the rest as the CRYPTO data of one protected version 1 Initial (a ClientHello);
//   first byte 2: the same split over two Initials at the offset the next two bytes name;
//   first byte 3: the rest as the CRYPTO data of an Initial of the version 2 draft.
// A datagram of an unknown version comes last: its Version Negotiation answer shows that every
// earlier datagram was handled. The endpoint must neither crash nor leak, whatever it is sent.
// After a run, RynFuzzerAfterRun has a real client complete a handshake with an endpoint built
// from the same shared server configuration, so nothing the inputs did left it unusable.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "net/quic/endpoint.hpp"
#include "net/quic/self_signed.hpp"
#include "testing/net/quic_initial.hpp"

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using udp = asio::ip::udp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxDatagrams = 8;

ryn::identity::trust::ServerConfigPtr server_config() {
    static const ryn::identity::trust::ServerConfigPtr config = [] {
        auto me = ryn::net::quic::make_self_signed_ed25519("host");
        if (!me) std::abort();
        auto c = std::make_shared<ryn::identity::trust::ServerConfig>();
        c->credentials = me->credentials;
        c->verify_client = [](std::span<const std::uint8_t>) { return ryn::identity::trust::CertCheck{}; };
        c->transport.initial_rtt = 10ms;
        return ryn::identity::trust::ServerConfigPtr(std::move(c));
    }();
    return config;
}

std::vector<std::vector<std::uint8_t>> datagrams_of(std::span<const std::uint8_t> in) {
    std::vector<std::vector<std::uint8_t>> out;
    if (in.empty()) return out;
    const std::uint8_t mode = in[0] & 3;
    auto rest = in.subspan(1);
    if (mode == 0) {
        while (rest.size() >= 2 && out.size() < kMaxDatagrams) {
            std::size_t n = (std::size_t{rest[0]} << 8) | rest[1];
            rest = rest.subspan(2);
            n = std::min(n, rest.size());
            out.emplace_back(rest.begin(), rest.begin() + static_cast<long>(n));
            rest = rest.subspan(n);
        }
        return out;
    }
    if (mode == 2) {
        if (rest.size() < 2) return out;
        const std::size_t split = ((std::size_t{rest[0]} << 8) | rest[1]) % (rest.size() - 1);
        auto hello = rest.subspan(2);
        const std::size_t at = std::min(split, hello.size());
        ryn::testing::InitialOptions first;
        out.push_back(ryn::testing::protected_initial(first, hello.first(at)));
        ryn::testing::InitialOptions second;
        second.packet_number = 1;
        second.crypto_offset = static_cast<std::uint16_t>(at);
        out.push_back(ryn::testing::protected_initial(second, hello.subspan(at)));
        return out;
    }
    ryn::testing::InitialOptions o;
    if (mode == 3) o.version = ryn::testing::kVersion2Draft;
    out.push_back(ryn::testing::protected_initial(o, rest));
    return out;
}

// A 1200-byte long-header datagram of a version nobody speaks, with a source ID to recognise.
std::vector<std::uint8_t> probe(std::uint64_t serial) {
    std::vector<std::uint8_t> p = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8};
    for (int i = 0; i < 8; ++i) p.push_back(0x9b);
    p.push_back(8);
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
    p.resize(ryn::testing::kInitialDatagramSize, 0);
    return p;
}

bool answers_probe(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> sent) {
    // Version Negotiation: long header, version 0, destination ID = the probe's source ID.
    if (reply.size() < 6 + 8 || (reply[0] & 0x80) == 0) return false;
    if (reply[1] != 0 || reply[2] != 0 || reply[3] != 0 || reply[4] != 0 || reply[5] != 8) return false;
    return std::equal(reply.begin() + 6, reply.begin() + 14, sent.begin() + 15);
}

awaitable<void> accept_all(ryn::net::quic::Endpoint& ep, std::vector<ryn::net::quic::ConnectionPtr>& out) {
    for (;;) {
        auto in = co_await ep.accept();
        if (!in) co_return;
        auto c = in->accept();
        if (c) out.push_back(std::move(*c));
    }
}

awaitable<void> feed(udp::socket& raw, const udp::endpoint& to, const std::vector<std::vector<std::uint8_t>>& datagrams,
                     std::uint64_t serial) {
    for (const auto& d : datagrams) (void)co_await raw.async_send_to(asio::buffer(d), to, kAsTuple);
    const auto p = probe(serial);
    (void)co_await raw.async_send_to(asio::buffer(p), to, kAsTuple);
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await raw.async_receive_from(asio::buffer(buf), from, kAsTuple);
        if (ec) co_return;
        if (answers_probe(std::span(buf).first(n), p)) break;
    }
    // Attempts queued before the probe have reached the accept loop; let it finish with them.
    asio::steady_timer settle(co_await asio::this_coro::executor, 2ms);
    (void)co_await settle.async_wait(kAsTuple);
}

awaitable<bool> handshake(ryn::net::quic::Endpoint& server, ryn::net::quic::Endpoint& client) {
    auto c = std::make_shared<ryn::identity::trust::ClientConfig>();
    auto me = ryn::net::quic::make_self_signed_ed25519("viewer");
    if (!me) co_return false;
    c->credentials = me->credentials;
    c->verify_server = [](std::span<const std::uint8_t>) { return ryn::identity::trust::CertCheck{}; };
    c->server_name = "ryn";
    c->transport.initial_rtt = 10ms;
    auto conn = client.connect(server.local_address(), c);
    if (!conn) co_return false;
    auto in = co_await server.accept();
    if (!in) co_return false;
    auto accepted = in->accept();
    if (!accepted) co_return false;
    auto server_side = co_await (*accepted)->established();
    auto client_side = co_await (*conn)->established();
    co_return server_side.has_value() && client_side.has_value();
}

// The coroutines live here rather than as lambdas inside the extern "C" functions: g++ gives a
// coroutine lambda in an extern "C" function a clashing assembler name.
awaitable<void> handshake_within_limit(ryn::net::quic::Endpoint& server, ryn::net::quic::Endpoint& client, bool& ok) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto r = co_await (handshake(server, client) || limit.async_wait(kAsTuple));
    ok = r.index() == 0 && std::get<0>(r);
    client.abort();
    server.abort();
}

awaitable<void> feed_within_limit(udp::socket& raw, udp::endpoint to, const std::vector<std::vector<std::uint8_t>>& datagrams,
                                  std::uint64_t serial, bool& answered) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
    auto r = co_await (feed(raw, to, datagrams, serial) || limit.async_wait(kAsTuple));
    answered = r.index() == 0;
}

awaitable<void> serve_and_feed(ryn::net::quic::Endpoint& ep, std::vector<ryn::net::quic::ConnectionPtr>& accepted, udp::socket& raw,
                               const std::vector<std::vector<std::uint8_t>>& datagrams, std::uint64_t serial, bool& answered) {
    // A pending accept() is not cancellable, so the accept loop is ended by stopping the endpoint
    // once the probe has been answered (or the limit passed).
    asio::co_spawn(co_await asio::this_coro::executor, accept_all(ep, accepted), asio::detached);
    co_await feed_within_limit(raw, ep.local_address(), datagrams, serial, answered);
    ep.abort();
}

}  // namespace

// Not called by libFuzzer; the replay driver calls it once every input has run.
extern "C" int RynFuzzerAfterRun() {
    asio::io_context io;
    ryn::net::quic::EndpointOptions options;
    options.server = server_config();
    const udp::endpoint any(asio::ip::address_v4::loopback(), 0);
    auto server = ryn::net::quic::Endpoint::bind(io.get_executor(), any, options);
    auto client = ryn::net::quic::Endpoint::bind(io.get_executor(), any);
    if (!server || !client) return 1;
    bool ok = false;
    asio::co_spawn(io, handshake_within_limit(**server, **client, ok), asio::detached);
    io.run();
    return ok ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::uint64_t serial = 0;
    const auto datagrams = datagrams_of({data, size});

    asio::io_context io;
    ryn::net::quic::EndpointOptions options;
    options.server = server_config();
    auto bound = ryn::net::quic::Endpoint::bind(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0), options);
    if (!bound) std::abort();
    auto ep = std::move(*bound);
    udp::socket raw(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<ryn::net::quic::ConnectionPtr> accepted;
    bool answered = false;
    asio::co_spawn(io, serve_and_feed(*ep, accepted, raw, datagrams, ++serial, answered), asio::detached);
    io.run();
    // The endpoint must still answer the probe after whatever came before it.
    if (!answered) std::abort();
    ep->abort();
    accepted.clear();
    raw.close();
    io.restart();
    io.run();
    return 0;
}
