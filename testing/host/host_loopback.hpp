#pragma once
// A host on 127.0.0.1 with a scripted consent prompt, a scripted video source and an input worker
// that records, and a raw viewer that speaks the session protocol directly.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>

#include "net/framing/framing.hpp"
#include "host/engine.hpp"
#include "wire/viewer_control.hpp"
#include "identity/trust/client_config.hpp"
#include "identity/trust/verifiers.hpp"
#include "testing/eventually.hpp"
#include "testing/host/scripted_consent.hpp"
#include "testing/run_coro.hpp"
#include "testing/secret_text.hpp"
#include "testing/seeded_identity.hpp"

namespace ryn::testing {

using namespace std::chrono_literals;

using ryn::testing::ScriptedConsent;
using ryn::testing::sleep_for;

struct ViewerOutcome {
    std::optional<wire::HostControl> reply;
    std::optional<net::quic::CloseReason> close;
    net::quic::ConnectionPtr conn;
    net::quic::BiStream control;
};

// One control message from the viewer's side, framed as the session sends it.
inline asio::awaitable<void> send_viewer_control(net::quic::SendStream& s, const wire::ViewerControl& m) {
    auto frame = wire::encode_viewer_control(m, wire::kControlMaxPayload);
    (void)co_await net::framing::send_frame_bytes(s, *frame);
}

// Connects, sends one first message (normally Hello), reads the first reply; after a Denied it
// also waits for the close. `after_handshake` runs between the handshake and the first message.
// A failed handshake is a test failure unless `handshake_may_fail` (then it is in `close`).
inline asio::awaitable<ViewerOutcome> raw_viewer(net::quic::EndpointPtr ep, host::admission::SocketAddress host,
                                                 const identity::DeviceIdentity& id, wire::ViewerControl first,
                                                 std::function<asio::awaitable<void>()> after_handshake = {},
                                                 bool handshake_may_fail = false) {
    ViewerOutcome out;
    auto cfg = identity::trust::build_viewer_client_config(id, std::make_shared<identity::trust::PinnedServerVerifier>(std::nullopt),
                                                 std::chrono::milliseconds(10));
    EXPECT_TRUE(cfg.has_value());
    auto conn = ep->connect(host, *cfg);
    EXPECT_TRUE(conn.has_value());
    out.conn = *conn;
    if (!(co_await out.conn->established())) {
        out.close = out.conn->close_reason();
        if (out.close && !handshake_may_fail) ADD_FAILURE() << "handshake failed: " << out.close->describe();
        co_return out;
    }
    if (after_handshake) co_await after_handshake();
    auto bi = co_await out.conn->open_bi();
    if (!bi) co_return out;
    out.control = std::move(*bi);
    auto frame = wire::encode_viewer_control(first, wire::kHelloMaxPayload);
    EXPECT_TRUE(frame.has_value());
    (void)co_await net::framing::send_frame_bytes(out.control.send, *frame);
    auto payload = co_await net::framing::read_frame(out.control.recv, wire::kControlMaxPayload);
    if (payload) {
        auto msg = wire::decode_host_control(*payload);
        if (msg) out.reply = std::move(*msg);
    }
    if (!out.reply || !std::holds_alternative<wire::HelloAck>(*out.reply)) out.close = co_await out.conn->closed();
    co_return out;
}

inline wire::Hello hello(std::optional<std::string> pin = std::nullopt, std::uint16_t version = 2,
                             std::uint32_t features = 0) {
    wire::Hello h;
    h.version = version;
    h.viewer_name = std::string("Deneme\x01 Bilgisayar");
    h.pin = maybe_secret(pin);
    h.features = features;
    return h;
}

inline std::vector<host::HostEvent> drain_events(host::HostEventChannel& ch) {
    std::vector<host::HostEvent> out;
    while (ch.channel().try_receive([&](asio::error_code, host::HostEvent e) { out.push_back(std::move(e)); })) {
    }
    return out;
}

template <class F>
void run_loopback(F body, std::chrono::seconds limit = std::chrono::seconds(30)) {
    run_with_limit(std::move(body), limit, "test");
}

}  // namespace ryn::testing
