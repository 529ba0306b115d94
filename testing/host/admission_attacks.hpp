#pragma once
// Strangers attacking a host's handshake places, for tests and benchmarks: attempts whose
// complete Hello is refused while they never acknowledge the refusal, and churn from many
// addresses whose attempts answer the Retry and are never heard from again. Addresses other than
// 127.0.0.1 need a private network of the caller's own (testing/net/private_network.hpp).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "identity/trust/client_config.hpp"
#include "identity/trust/verifiers.hpp"
#include "net/framing/framing.hpp"
#include "net/quic/endpoint.hpp"
#include "testing/net/retry_only_path.hpp"
#include "testing/net/udp_proxy.hpp"
#include "testing/eventually.hpp"
#include "testing/secret_text.hpp"
#include "wire/host_control.hpp"
#include "wire/viewer_control.hpp"

namespace ryn::testing {

inline identity::trust::ClientConfigPtr viewer_client_config(const identity::DeviceIdentity& id) {
    auto c = identity::trust::build_viewer_client_config(id, std::make_shared<identity::trust::PinnedServerVerifier>(std::nullopt),
                                                         std::chrono::milliseconds(10));
    return c ? *c : nullptr;
}

// A Hello as a viewer sends it, with the access code when given.
inline wire::ViewerControl viewer_hello(std::optional<std::string> pin) {
    wire::Hello h;
    h.version = wire::PROTOCOL_VERSION;
    h.viewer_name = std::string("Deneme");
    h.pin = maybe_secret(pin);
    return h;
}

struct SilentHellos {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> hellos{0};
    std::atomic<int> running{0};
};

// One place taken again and again from `from`: the handshake, a complete Hello without the access
// code (which the host refuses), and from then on nothing the host sends reaches the stranger, so
// it never acknowledges the refusal; at once the next attempt. Each attempt lingers for 3 s on a
// path of its own before it is let go (its last handle would close it).
inline asio::awaitable<void> send_hello_and_go_silent(asio::io_context& io, asio::ip::address from,
                                                      asio::ip::udp::endpoint host, identity::trust::ClientConfigPtr cfg,
                                                      SilentHellos& a) {
    ++a.running;
    while (!a.stop) {
        auto path = std::make_shared<LossyUdpProxy>(io.get_executor(), host, from);
        path->start();
        auto ep = net::quic::Endpoint::bind(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        if (!ep) break;
        auto conn = (*ep)->connect(path->address(), cfg);
        bool sent = false;
        if (conn && (co_await (*conn)->established())) {
            if (auto bi = co_await (*conn)->open_bi()) {
                const wire::ViewerControl first = viewer_hello(std::nullopt);
                auto frame = wire::encode_viewer_control(first, wire::kHelloMaxPayload);
                sent = frame && (co_await net::framing::send_frame_bytes(bi->send, *frame)).has_value();
                path->drop_percent = 100;  // deaf from now on: the refusal is never acknowledged
            }
        }
        if (sent) ++a.hellos;
        auto linger = [](net::quic::EndpointPtr e, net::quic::ConnectionPtr c, std::shared_ptr<LossyUdpProxy> p) -> asio::awaitable<void> {
            co_await sleep_for(std::chrono::seconds(3));
            e->abort();
            c.reset();
            p->stop();
        };
        asio::co_spawn(io, linger(*ep, conn ? *conn : nullptr, path), asio::detached);
        if (!sent) co_await sleep_for(std::chrono::milliseconds(50));  // refused: again soon
    }
    --a.running;
}

struct HeldHandshakes {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> handshakes{0};
    std::atomic<int> running{0};
};

// One place held again and again from `ep`: the handshake completed, then silence until the host
// ends the attempt; then at once the next (a second later when the host refused it outright).
inline asio::awaitable<void> hold_handshake(net::quic::EndpointPtr ep, asio::ip::udp::endpoint host,
                                            identity::trust::ClientConfigPtr cfg, HeldHandshakes& a) {
    ++a.running;
    while (!a.stop) {
        auto conn = ep->connect(host, cfg);
        if (!conn) break;
        if (!(co_await (*conn)->established())) {
            co_await sleep_for(std::chrono::seconds(1));
            continue;
        }
        ++a.handshakes;
        (void)co_await (*conn)->closed();
    }
    --a.running;
}

// Attempts from each of `from` in turn, `per_second` in all, each through a path that passes the
// host's Retry and the answer to it and nothing more: the host holds attempts that proved their
// address and are never heard from again. With a span of lateness, each answers the Retry that
// much late (spread over the span), so the host sees its round trip as that long.
class Churn {
public:
    Churn(asio::io_context& io, asio::ip::udp::endpoint host, const std::vector<std::string>& from, double per_second,
          const identity::DeviceIdentity& stranger, std::chrono::milliseconds late_from = {},
          std::chrono::milliseconds late_to = {})
        : cfg_(viewer_client_config(stranger)) {
        for (const auto& a : from)
            paths_.push_back(std::make_unique<RetryOnlyPath>(host, asio::ip::make_address(a), asio::ip::make_address("127.0.0.1"),
                                                             late_from, late_to));
        auto ep = net::quic::Endpoint::bind(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        if (!ep) return;
        ep_ = *ep;
        asio::co_spawn(io, run(per_second), asio::detached);
    }
    ~Churn() {
        if (ep_) ep_->abort();
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    bool started() const { return ep_ != nullptr; }
    std::uint64_t attempts() const { return attempts_; }
    void stop() { stop_ = true; }
    bool stopped() const { return stopped_; }

private:
    asio::awaitable<void> run(double per_second) {
        using Clock = std::chrono::steady_clock;
        std::deque<net::quic::ConnectionPtr> held;
        const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
        auto next = Clock::now();
        std::size_t turn = 0;
        while (!stop_) {
            if (auto conn = ep_->connect(paths_[turn++ % paths_.size()]->address(), cfg_)) held.push_back(*conn);
            ++attempts_;
            // Attempts long given up by the host need not be kept.
            while (held.size() > 256) {
                held.front()->close(0, "");
                held.pop_front();
            }
            next += gap;
            const auto now = Clock::now();
            if (next > now) co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(next - now));
            else next = now;
        }
        for (auto& h : held) h->close(0, "");
        stopped_ = true;
    }

    identity::trust::ClientConfigPtr cfg_;
    std::vector<std::unique_ptr<RetryOnlyPath>> paths_;
    net::quic::EndpointPtr ep_;
    bool stop_ = false, stopped_ = false;
    std::uint64_t attempts_ = 0;
};

// One admission from `ep` to `host` as `id` with the access code: the time to the HelloAck, or
// nothing (then `refusal` says why).
struct AdmissionTry {
    std::optional<std::chrono::duration<double, std::milli>> took;
    std::string refusal;
};
inline asio::awaitable<AdmissionTry> try_admission(net::quic::EndpointPtr ep, asio::ip::udp::endpoint host,
                                                   const identity::DeviceIdentity& id, std::string pin) {
    AdmissionTry out;
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = ep->connect(host, viewer_client_config(id));
    if (!conn) {
        out.refusal = conn.error();
        co_return out;
    }
    auto c = *conn;
    if (auto up = co_await c->established(); !up) {
        out.refusal = up.error().describe();
        co_return out;
    }
    auto bi = co_await c->open_bi();
    if (bi) {
        const wire::ViewerControl first = viewer_hello(pin);
        auto frame = wire::encode_viewer_control(first, wire::kHelloMaxPayload);
        if (frame) (void)co_await net::framing::send_frame_bytes(bi->send, *frame);
        auto payload = co_await net::framing::read_frame(bi->recv, wire::kControlMaxPayload);
        if (payload) {
            auto msg = wire::decode_host_control(*payload);
            if (msg && std::holds_alternative<wire::HelloAck>(*msg)) out.took = std::chrono::steady_clock::now() - t0;
        }
    }
    if (!out.took) {
        const auto why = co_await c->closed();
        out.refusal = why.describe();
    }
    c->close(0, "bitti");
    (void)co_await c->closed();
    co_return out;
}

}  // namespace ryn::testing
