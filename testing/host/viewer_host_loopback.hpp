#pragma once
// The viewer engine and the real host engine on one io_context over 127.0.0.1, inside one process:
// the host shares the test pattern through the real capture pipeline (software encoder), asks a
// scripted consent prompt and hands the input it receives to a sink the test reads; the viewer
// runs inside a recording stand-in for its application. And the run that ends such a test in the
// order its parts need.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/scripted_consent.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/media/test_pattern.hpp"
#include "testing/seeded_identity.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::testing {

using namespace std::chrono_literals;

struct ViewerHostEngines {
    explicit ViewerHostEngines(asio::io_context& i)
        : io(i),
          input(std::make_shared<host::session::InputSink>(i.get_executor(), 64)),
          host_events(host::HostEventChannel::create(i.get_executor(), 256)),
          viewer_host(i.get_executor(), make_identity(77)) {}
    ~ViewerHostEngines() { stop(); }

    // Starts the shared test pattern (320×240, 30 pictures a second) unless it runs already; a
    // capture that cannot start is a test failure.
    bool start_pattern() {
        if (capture) return true;
        auto started = media::pipeline::start_capture(test_pattern_config(320, 240, 30));
        EXPECT_TRUE(started.has_value());
        if (!started) return false;
        capture = *started;
        return true;
    }

    // A host on 127.0.0.1:`port` (0: any) named `name`, sharing the pattern, answering through
    // `consent` within 5 s and handing its input and events to this loopback.
    host::HostConfig host_config(std::string name, std::uint16_t port = 0) {
        host::HostConfig c;
        c.host_name = std::move(name);
        c.bind_addr = host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), port);
        c.video = capture;
        c.input_tx = input;
        c.events = host_events;
        c.consent_timeout = 5s;
        return c;
    }

    viewer::ViewerState& viewer_state() { return viewer; }

    // The viewer's session, then the host, then the capture.
    void stop() {
        close_active_viewer(viewer);
        if (host) host::stop_host(*host);
        host.reset();
        if (capture) capture->stop();
    }

    asio::io_context& io;
    std::shared_ptr<media::pipeline::CaptureHandle> capture;
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>(0);
    std::shared_ptr<host::session::InputSink> input;
    std::shared_ptr<host::HostEventChannel> host_events;
    std::unique_ptr<host::HostHandle> host;
    FakeViewerHost viewer_host;
    viewer::ViewerState viewer{viewer_host};
};

// Runs `body(lb)` on one io_context for at most `limit`, against a loopback built as
// `Loopback(io)` that holds a viewer engine (`viewer_state()`) and a host (`stop()`). Whatever the
// body did, every task of the viewer then ends (within `join_limit`) before the host is stopped,
// since those tasks use it; the loop runs a little longer so that what the stop let go can finish,
// and the loopback goes. Only then is the body's failure thrown or its overrun reported.
// `after_join` looks at what is left once the viewer's tasks were joined, before anything goes.
template <class Loopback, class F>
void run_viewer_loopback(F body, std::chrono::seconds limit, std::chrono::seconds join_limit = 20s,
                         std::function<void(Loopback&)> after_join = {}) {
    asio::io_context io;
    auto lb = std::make_unique<Loopback>(io);
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(*lb), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    bool joined = false;
    io.restart();  // the loop may have run out of work already
    asio::co_spawn(io, lb->viewer_state().shutdown(), [&](std::exception_ptr) { joined = true; });
    const auto join_deadline = std::chrono::steady_clock::now() + join_limit;
    while (!joined && std::chrono::steady_clock::now() < join_deadline) io.run_for(50ms);
    EXPECT_TRUE(joined) << "viewer tasks did not end";
    if (joined && after_join) after_join(*lb);
    lb->stop();
    io.restart();
    io.run_for(300ms);
    lb.reset();
    io.run_for(50ms);
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(done) << "test did not finish in time";
}

}  // namespace ryn::testing
