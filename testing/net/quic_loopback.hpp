#pragma once
// Loopback helpers for the QUIC tests: fresh Ed25519 identities, pinning verifiers, configs,
// and a runner that drives one coroutine on a private io_context with a safety limit.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "net/quic/endpoint.hpp"
#include "net/quic/self_signed.hpp"
#include "testing/eventually.hpp"
#include "testing/run_coro.hpp"

namespace ryn::testing {

inline net::quic::SelfSigned self_signed(const char* name = "ryn") {
    auto id = net::quic::make_self_signed_ed25519(name);
    EXPECT_TRUE(id.has_value());
    return std::move(id).value();
}

// Accepts exactly the peer whose Ed25519 key is `expected`; counts its calls.
struct Pin {
    std::array<std::uint8_t, 32> expected{};
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    identity::trust::CertVerifier verifier() const {
        return [exp = expected, calls = calls](std::span<const std::uint8_t> der) {
            ++*calls;
            auto key = net::quic::ed25519_public_key_of(der);
            if (!key) return identity::trust::CertCheck{identity::trust::CertVerdict::fail, key.error()};
            if (*key != exp) return identity::trust::CertCheck{identity::trust::CertVerdict::refuse, "pin mismatch"};
            return identity::trust::CertCheck{identity::trust::CertVerdict::accept, {}};
        };
    }
};

inline identity::trust::TransportSettings fast_settings() {
    identity::trust::TransportSettings t;
    t.initial_rtt = std::chrono::milliseconds(10);
    return t;
}

inline identity::trust::ServerConfigPtr server_config(const net::quic::SelfSigned& me, identity::trust::CertVerifier verify, identity::trust::TransportSettings t = fast_settings(),
                                     std::vector<std::string> alpn = {}) {
    auto c = std::make_shared<identity::trust::ServerConfig>();
    c->credentials = me.credentials;
    c->verify_client = std::move(verify);
    c->alpn = std::move(alpn);
    c->transport = t;
    return c;
}

inline identity::trust::ClientConfigPtr client_config(const net::quic::SelfSigned& me, identity::trust::CertVerifier verify, identity::trust::TransportSettings t = fast_settings(),
                                     std::vector<std::string> alpn = {}) {
    auto c = std::make_shared<identity::trust::ClientConfig>();
    c->credentials = me.credentials;
    c->verify_server = std::move(verify);
    c->alpn = std::move(alpn);
    c->server_name = "ryn";
    c->transport = t;
    return c;
}

// A host ("host") and a viewer ("viewer") that each accept only the other's key.
struct PinnedPeers {
    net::quic::SelfSigned server_id = self_signed("host");
    net::quic::SelfSigned client_id = self_signed("viewer");
    Pin server_pin{server_id.public_key};
    Pin client_pin{client_id.public_key};
    identity::trust::TransportSettings server_settings = fast_settings();
    identity::trust::TransportSettings client_settings = fast_settings();

    identity::trust::ServerConfigPtr server_cfg() const { return server_config(server_id, client_pin.verifier(), server_settings); }
    identity::trust::ClientConfigPtr client_cfg() const { return client_config(client_id, server_pin.verifier(), client_settings); }
};

inline net::quic::EndpointOptions server_options(identity::trust::ServerConfigPtr cfg) {
    net::quic::EndpointOptions o;
    o.server = std::move(cfg);
    return o;
}

inline asio::ip::udp::endpoint loopback4(unsigned short port = 0) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// The result of `op`, or nothing when `limit` passes first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (as_optional(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

using ryn::testing::sleep_for;

// Reads until the peer finishes; returns the bytes, or the error that ended the reads.
inline asio::awaitable<base::Result<std::vector<std::uint8_t>, net::stream::StreamError>> read_to_end(net::quic::RecvStream& r) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n) co_return base::Err{n.error()};
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
}

// Runs `body` to completion; fails the test if it throws or does not finish within `limit`.
template <class F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    run_with_limit(std::move(body), limit, "test coroutine");
}

// The next attempt that carries a retry token. A client whose Retry is late (a loaded machine)
// sends its first Initial again; each such copy reaches the server as a fresh attempt without a
// token and is answered with a Retry of its own, which the client ignores after its first.
inline asio::awaitable<std::optional<net::quic::Incoming>> next_validated(net::quic::Endpoint& server) {
    for (;;) {
        auto in = co_await server.accept();
        if (!in || in->remote_address_validated()) co_return in;
        EXPECT_TRUE(in->retry().has_value());
    }
}

}  // namespace ryn::testing
