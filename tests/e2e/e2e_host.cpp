// A small host program for the two-process session test: capture (test pattern, or the monitor of
// the X display in DISPLAY), the host engine on 127.0.0.1, a consent answer given up front, and
// an input worker that prints what arrives (and, on a real display, moves the X pointer).
//
// Lines on stdout: "port N", "session_started", "input move X Y", "input key CODE down|up",
// "session_closed CODE REASON", "session_ended REASON", "refused", and once a session's first
// picture has left, "first_picture admitted=MS capture_ready=MS encoder_open=MS reading=MS
// first_grab=MS first_encode=MS first_sent=MS": the instants of its start-up in milliseconds of
// the wall clock (0: not reached), for measurements that compare them with another process's.
// Lines on stdin: "stop" stops sharing; end of input, SIGTERM or SIGINT end the program, which
// then stops sharing, waits for the host's tasks and exits with 0.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/scripted_consent.hpp"

using namespace ryn;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Moves the pointer of the X display the capture shows, as the input worker would.
class PointerMover {
public:
    PointerMover() {
        if (!std::getenv("DISPLAY")) return;
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return;
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    }
    ~PointerMover() {
        if (conn_) xcb_disconnect(conn_);
    }
    void move(double fx, double fy) {
        if (!conn_) return;
        auto x = static_cast<std::int16_t>(fx * (screen_->width_in_pixels - 1));
        auto y = static_cast<std::int16_t>(fy * (screen_->height_in_pixels - 1));
        xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
        xcb_flush(conn_);
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// A steady-clock instant in milliseconds of the wall clock (0 stays 0).
std::string wall_ms(std::int64_t steady_ns) {
    if (steady_ns == 0) return "0";
    using namespace std::chrono;
    const auto offset = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() -
                        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    char b[40];
    std::snprintf(b, sizeof b, "%.3f", static_cast<double>(steady_ns + offset) / 1e6);
    return b;
}

std::int64_t ns_of(std::optional<std::chrono::steady_clock::time_point> t) {
    return t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> pin;
    std::uint8_t seed = 11;
    std::uint8_t consent_answer = 0;
    bool monitor = false;
    std::uint32_t width = 640, height = 360;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--pin") pin = next();
        else if (a == "--seed") seed = static_cast<std::uint8_t>(std::stoi(next()));
        else if (a == "--deny") consent_answer = 1;
        else if (a == "--monitor") monitor = true;
        else if (a == "--size") {
            width = static_cast<std::uint32_t>(std::stoul(next()));
            height = static_cast<std::uint32_t>(std::stoul(next()));
        }
    }

    ryn::media::source::CaptureConfig cc;
    if (monitor) cc.source = ryn::media::source::MonitorSource{0};
    else cc.source = ryn::media::source::TestPatternSource{width, height};
    cc.fps = 30;
    cc.hardware_encoder = false;
    auto capture = ryn::media::pipeline::start_capture(cc);
    if (!capture) {
        say("error capture");
        return 2;
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto input = std::make_shared<ryn::host::session::InputSink>(io.get_executor(), 64);
    auto events = host::HostEventChannel::create(io.get_executor(), 256);
    std::array<std::uint8_t, 32> seed_bytes{};
    seed_bytes.fill(seed);
    auto identity = identity::DeviceIdentity::from_seed(seed_bytes);
    std::unique_ptr<host::HostHandle> handle;
    bool ending = false;
    PointerMover pointer;

    host::HostConfig config;
    config.host_name = "E2E Ana Bilgisayar";
    config.bind_addr = ryn::host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
    config.video = *capture;
    config.input_tx = input;
    config.events = events;
    // The test may run on a loaded machine: the handshake and Hello get the time a slow start needs.
    config.handshake_deadline = 120s;
    if (pin) config.pin_hash = *identity::make_pin_hash(*pin);

    auto consent = std::make_shared<ryn::testing::ScriptedConsent>(consent_answer);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto started = co_await host::start_host(std::move(config), identity, consent);
        if (!started) {
            say("error start");
            std::exit(3);
        }
        if (ending) {  // the program was told to end while the host was starting
            co_await host::shutdown_host(std::move(*started));
            co_return;
        }
        handle = std::move(*started);
        say("port " + std::to_string(handle->local_addr.port()));
    }, asio::detached);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, batch] = co_await input->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            for (const auto& e : batch) {
                if (auto* m = std::get_if<ryn::wire::MouseMove>(&e)) {
                    say("input move " + std::to_string(m->x) + " " + std::to_string(m->y));
                    pointer.move(m->x, m->y);
                } else if (auto* k = std::get_if<ryn::wire::Key>(&e)) {
                    say("input key " + k->code + (k->down ? " down" : " up"));
                }
            }
        }
    }, asio::detached);

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, ev] = co_await events->channel().async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (std::holds_alternative<host::event::SessionStarted>(ev.what)) {
                say("session_started");
                auto active = handle ? handle->shared->sessions().active() : nullptr;
                if (auto conn = active ? active->connection : nullptr) {
                    asio::co_spawn(io, [conn]() -> asio::awaitable<void> {
                        auto r = co_await conn->closed();
                        say("session_closed " + std::to_string(r.code) + " " + r.reason + " " + r.describe());
                    }, asio::detached);
                }
                if (active) {
                    const auto admitted = consent->answered_at;
                    auto source = *capture;
                    // Ends with the program: a session without video must not hold its end up.
                    asio::co_spawn(io, [active, admitted, source, &ending]() -> asio::awaitable<void> {
                        asio::steady_timer tick(co_await asio::this_coro::executor);
                        std::int64_t sent = 0;
                        for (int i = 0; i < 5000 && sent == 0 && !ending; ++i) {
                            if (active->video_counters) sent = active->video_counters->first_record_ns.load();
                            if (sent != 0) break;
                            tick.expires_after(2ms);
                            co_await tick.async_wait(asio::use_awaitable);
                        }
                        const auto s = source->startup();
                        say("first_picture admitted=" + wall_ms(ns_of(admitted)) + " capture_ready=" + wall_ms(ns_of(s.capture_ready)) +
                            " encoder_open=" + wall_ms(ns_of(s.encoder_open)) + " reading=" + wall_ms(ns_of(s.reading_started)) +
                            " first_grab=" + wall_ms(ns_of(s.first_grab)) + " first_encode=" + wall_ms(ns_of(s.first_encode)) +
                            " first_sent=" + wall_ms(sent));
                    }, asio::detached);
                }
            } else if (auto* end = std::get_if<host::event::SessionEnded>(&ev.what)) {
                say("session_ended " + std::to_string(static_cast<int>(end->reason)));
            } else if (std::holds_alternative<host::event::Refused>(ev.what)) {
                say("refused");
            }
        }
    }, asio::detached);

    // The end of the program, by end of input or by SIGTERM/SIGINT: sharing stops, the host's tasks
    // are joined, then the program's own channels close and the runtime runs out of work.
    asio::posix::stream_descriptor input_lines(io, ::dup(STDIN_FILENO));
    asio::signal_set signals(io, SIGTERM, SIGINT);
    auto end_program = [&]() {
        if (ending) return;
        ending = true;
        signals.cancel();
        input_lines.cancel();
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await host::shutdown_host(std::move(handle));
            input->close();
            events->close();
            work.reset();
        }, asio::detached);
    };
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (!ec) end_program();
    });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::streambuf buffer;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(input_lines, buffer, '\n',
                                                           asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) break;
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
            buffer.consume(n);
            if (line == "stop" && handle) {
                host::stop_host(*handle);
                say("stopped");
            }
        }
        end_program();
    }, asio::detached);

    io.run();
    (*capture)->stop();
    return 0;
}
