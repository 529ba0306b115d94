// QUIC transport figures on loopback, each printed with a baseline measured in the same run:
//   bulk      200 MB over one unidirectional stream, against a plain TCP loopback copy
//   control   round trip of a small message on a bidirectional stream while a 60 fps x 200 KB
//             video stream runs, against the same round trip without video
//   handshake mutual Ed25519 with an initial RTT of 10 ms, against the default 333 ms
// Server and client run on separate threads, each with its own io_context.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <sys/resource.h>

#include "bench/percentile.hpp"
#include "net/quic/endpoint.hpp"
#include "bench/quic/must_identity.hpp"
#include "net/quic/self_signed.hpp"

using namespace ryn;
using namespace ryn::net::quic;
using namespace ryn::identity::trust;
using namespace std::chrono_literals;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Decimal megabytes, matching the division by 1e6 in the rates. The senders write it in chunks of
// 1048576 bytes: 190 full ones and a last one of 770560.
constexpr std::size_t kBulk = 200u * 1000u * 1000u;

// An io_context run by a thread of its own. Members are initialised in the order declared, so the
// context and its guard must stay above the thread that uses them.
struct Thread {
    asio::io_context io;
    // Keeps run() from returning while there is no work yet; otherwise the thread could end before
    // the first coroutine is spawned.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread t{[this] { io.run(); }};
    ~Thread() {
        guard.reset();
        // Releasing the guard alone is not enough: a coroutine still waiting, such as an accept
        // loop, counts as work and would keep join() blocked.
        io.stop();
        t.join();
    }
};

using bench::must_identity;

// Builds a verifier that accepts exactly one Ed25519 key and refuses a certificate from which no
// key can be read. The key is captured by value, so the verifier may outlive the identity it came
// from.
CertVerifier pin(std::array<std::uint8_t, 32> key) {
    return [key](std::span<const std::uint8_t> der) {
        auto k = ed25519_public_key_of(der);
        return (k && *k == key) ? CertCheck{CertVerdict::accept, {}} : CertCheck{CertVerdict::refuse, "pin"};
    };
}

struct Identities {
    SelfSigned host = must_identity("host");
    SelfSigned viewer = must_identity("viewer");
};

// The server's initial RTT stays at 10 ms in every run, so the handshake comparison changes the
// client's setting alone. Both windows are 16 << 20 = 16777216 bytes, the same as in client_cfg.
ServerConfigPtr server_cfg(const Identities& ids) {
    auto c = std::make_shared<ServerConfig>();
    c->credentials = ids.host.credentials;
    c->verify_client = pin(ids.viewer.public_key);
    c->transport.initial_rtt = 10ms;
    c->transport.stream_receive_window = 16u << 20;
    c->transport.send_window = 16u << 20;
    return c;
}

ClientConfigPtr client_cfg(const Identities& ids, std::chrono::milliseconds rtt) {
    auto c = std::make_shared<ClientConfig>();
    c->credentials = ids.viewer.credentials;
    c->verify_server = pin(ids.host.public_key);
    c->server_name = "ryn";
    c->transport.initial_rtt = rtt;
    c->transport.stream_receive_window = 16u << 20;
    c->transport.send_window = 16u << 20;
    return c;
}

// Blocks the calling thread until the coroutine delivers, so it must not be called on the io
// thread that runs that coroutine. get() empties the future: each one can be waited for only once.
template <class T>
T wait(std::future<T>& f) {
    return f.get();
}

// Runs f as a coroutine on io and hands its result to another thread through a future. R comes
// from an unevaluated call, so f runs only once. The callers' lambdas capture locals by reference,
// so a caller has to wait for the future before those locals go out of scope. If f throws, the
// promise is dropped unset and get() throws a broken promise error.
template <class F>
auto spawn(asio::io_context& io, F f) {
    using R = typename decltype(f())::value_type;
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    asio::co_spawn(
        io,
        [f = std::move(f), p]() mutable -> awaitable<void> {
            // A promise of void takes no value, so co_await f() cannot be passed to set_value in
            // that case.
            if constexpr (std::is_void_v<R>) {
                co_await f();
                p->set_value();
            } else {
                p->set_value(co_await f());
            }
        },
        asio::detached);
    return fut;
}

// User plus system time of the whole process, all threads included, so the difference of two
// readings covers both ends of a transfer.
double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

using ryn::bench::percentile;

// ---------------------------------------------------------------- bulk

double tcp_bulk_mb_s() {
    Thread srv, cli;
    asio::ip::tcp::acceptor acceptor(srv.io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // The receiver reports when it saw the end of the stream and the sender when it began to
    // write. Both read the same steady clock, so the times can be subtracted across threads.
    auto done = spawn(srv.io, [&]() -> awaitable<Clock::time_point> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        std::vector<std::uint8_t> buf(1 << 20);
        std::size_t total = 0;
        for (;;) {
            std::error_code ec;
            auto n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            // Added before the error check, so bytes that arrive together with an error are still
            // counted.
            total += n;
            if (ec) break;
        }
        (void)total;
        co_return Clock::now();
    });
    auto start = spawn(cli.io, [&]() -> awaitable<Clock::time_point> {
        asio::ip::tcp::socket sock(cli.io);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
        auto t0 = Clock::now();
        for (std::size_t sent = 0; sent < kBulk; sent += chunk.size())
            co_await asio::async_write(sock, asio::buffer(chunk.data(), std::min(chunk.size(), kBulk - sent)), asio::use_awaitable);
        // Ends the stream, which the receiver sees as the error that breaks its read loop; without
        // an end it would keep waiting.
        sock.shutdown(asio::ip::tcp::socket::shutdown_send);
        co_return t0;
    });
    auto t0 = wait(start);
    auto t1 = wait(done);
    return static_cast<double>(kBulk) / 1e6 / std::chrono::duration<double>(t1 - t0).count();
}

// Same shape as the TCP copy: the client takes the start time once the connection and stream are
// open, the server takes the end time at the end of the stream, and the handshake is left out of
// the rate.
double quic_bulk_mb_s(const Identities& ids) {
    Thread srv, cli;
    EndpointOptions so;
    so.server = server_cfg(ids);
    auto server = *Endpoint::bind(srv.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, so);
    auto client = *Endpoint::bind(cli.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto addr = server->local_address();
    auto done = spawn(srv.io, [&]() -> awaitable<std::pair<std::size_t, Clock::time_point>> {
        auto in = co_await server->accept();
        auto conn = *in->accept();
        auto uni = co_await conn->accept_uni();
        std::vector<std::uint8_t> buf(1 << 20);
        std::size_t total = 0;
        for (;;) {
            auto n = co_await uni->read_some(buf);
            // Zero bytes marks the end of the stream; a failed read also ends the loop, leaving a
            // total below kBulk that is reported further down.
            if (!n || *n == 0) break;
            total += *n;
        }
        // Taken before waiting for the close, so the wait for acknowledgements and the closing do
        // not count as transfer time.
        auto t = Clock::now();
        co_await conn->closed();
        co_return std::pair{total, t};
    });
    auto start = spawn(cli.io, [&]() -> awaitable<Clock::time_point> {
        auto conn = *client->connect(addr, client_cfg(ids, 10ms));
        (void)co_await conn->established();
        auto uni = co_await conn->open_uni();
        std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
        auto t0 = Clock::now();
        for (std::size_t sent = 0; sent < kBulk; sent += chunk.size())
            (void)co_await uni->write_all(std::span(chunk.data(), std::min(chunk.size(), kBulk - sent)));
        (void)uni->finish();
        (void)co_await uni->wait_acknowledged();
        // Read after the wait for acknowledgements and before the close, so the counts cover the
        // whole transfer.
        auto st = conn->stats();
        std::printf("  quic bulk: %llu packets sent, %llu lost, %llu congestion events, cwnd %llu KB\n",
                    static_cast<unsigned long long>(st.packets_sent), static_cast<unsigned long long>(st.packets_lost),
                    static_cast<unsigned long long>(st.congestion_events),
                    static_cast<unsigned long long>(st.congestion_window / 1024));
        // Must follow wait_acknowledged: closing a QUIC connection abandons stream data not yet
        // delivered.
        conn->close(0, "bitti");
        co_return t0;
    });
    auto t0 = wait(start);
    auto [total, t1] = wait(done);
    // The rate uses the bytes that arrived, so a transfer cut short is not credited with the full
    // 200 MB.
    if (total != kBulk) std::printf("  quic bulk: only %zu bytes arrived\n", total);
    return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(t1 - t0).count();
}

// ---------------------------------------------------------------- control round trip

std::vector<double> control_rtts_us(const Identities& ids, bool with_video) {
    // The viewer sends 64 bytes, the host echoes them, and each sample is the time until the whole
    // echo is back, in microseconds. The same code runs with and without video, so the two results
    // differ by the video stream alone.
    Thread srv, cli;
    EndpointOptions so;
    so.server = server_cfg(ids);
    auto server = *Endpoint::bind(srv.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, so);
    auto client = *Endpoint::bind(cli.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto addr = server->local_address();
    // Set on the viewer's thread and read on the host's, hence atomic. It is shared because the
    // detached video coroutine holds its own copy and is not waited for.
    auto stop_video = std::make_shared<std::atomic<bool>>(false);
    auto host = spawn(srv.io, [&, stop_video]() -> awaitable<void> {
        auto in = co_await server->accept();
        auto conn = *in->accept();
        auto control = co_await conn->accept_bi();
        // The viewer gives its sending side the same 2, while the video gets 1, so the sender can
        // tell the two streams apart.
        control->send.set_priority(2);
        if (with_video) {
            asio::co_spawn(
                srv.io,
                [conn, stop_video]() -> awaitable<void> {
                    auto video = co_await conn->open_uni();
                    video->set_priority(1);
                    std::vector<std::uint8_t> frame(200'000 + 5, 0x11);
                    asio::steady_timer tick(co_await asio::this_coro::executor);
                    auto next = Clock::now();
                    while (!*stop_video) {
                        if (!co_await video->write_all(frame)) break;
                        // Steps from the previous deadline and not from the present time, so a
                        // slow write does not lower the average rate. If a write takes 20 ms, the
                        // 16.667 ms deadline has already passed, the wait returns at once and the
                        // next frame goes out early enough to catch up.
                        next += std::chrono::microseconds(16'667);
                        tick.expires_at(next);
                        co_await tick.async_wait(asio::use_awaitable);
                    }
                    (void)video->finish();
                },
                asio::detached);
        }
        std::vector<std::uint8_t> buf(64);
        for (;;) {
            std::size_t got = 0;
            // A read may return part of a message, so the 64 bytes are gathered before the echo.
            // Message size must be equal on both sides, or each would wait for the other.
            while (got < buf.size()) {
                auto n = co_await control->recv.read_some(std::span(buf).subspan(got));
                // The usual way out: the viewer's close ends the read, and returning here fulfils
                // the future that wait(host) blocks on.
                if (!n || *n == 0) co_return;
                got += *n;
            }
            if (!co_await control->send.write_all(buf)) co_return;
        }
    });
    auto viewer = spawn(cli.io, [&, stop_video]() -> awaitable<std::vector<double>> {
        auto conn = *client->connect(addr, client_cfg(ids, 10ms));
        (void)co_await conn->established();
        asio::co_spawn(
            cli.io,
            [conn]() -> awaitable<void> {
                // Reads the video and throws it away, since a stream nobody reads stalls its
                // sender once the flow control window is full. Without video no stream comes, and
                // the coroutine ends when the accept fails.
                auto video = co_await conn->accept_uni();
                if (!video) co_return;
                std::vector<std::uint8_t> buf(1 << 20);
                for (;;) {
                    auto n = co_await video->read_some(buf);
                    if (!n || *n == 0) co_return;
                }
            },
            asio::detached);
        auto control = co_await conn->open_bi();
        control->send.set_priority(2);
        std::vector<std::uint8_t> msg(64, 0x22), back(64);
        std::vector<double> rtts;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        pause.expires_after(300ms);  // warm up: let the video stream reach steady state
        co_await pause.async_wait(asio::use_awaitable);
        // Checked only before each round trip, so the last may finish a little after the three
        // seconds.
        auto end = Clock::now() + 3s;
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            (void)co_await control->send.write_all(msg);
            std::size_t got = 0;
            while (got < back.size()) {
                auto n = co_await control->recv.read_some(std::span(back).subspan(got));
                // A broken stream keeps the samples gathered so far, so the result may be short or
                // empty; main checks for empty.
                if (!n || *n == 0) co_return rtts;
                got += *n;
            }
            rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            // Lies outside the timed span. It also limits the run to about 3000 samples, as each
            // takes at least 1 ms.
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        *stop_video = true;
        conn->close(0, "bitti");
        co_return rtts;
    });
    // The viewer comes first because its close is what lets the host's echo loop finish. Both
    // waits are needed, as both coroutines refer to locals of this function.
    auto rtts = wait(viewer);
    wait(host);
    return rtts;
}

// ---------------------------------------------------------------- handshake

std::vector<double> handshakes_ms(const Identities& ids, std::chrono::milliseconds rtt, int count) {
    // Handshakes run strictly one after another over a single pair of endpoints, each timed at the
    // client from connect to established.
    Thread srv, cli;
    EndpointOptions so;
    so.server = server_cfg(ids);
    auto server = *Endpoint::bind(srv.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, so);
    auto client = *Endpoint::bind(cli.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    auto addr = server->local_address();
    asio::co_spawn(
        srv.io,
        [server]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Ends when accept yields nothing, which the server->close after the last handshake is
            // there to bring about.
            while (auto in = co_await server->accept()) {
                auto conn = in->accept();
                if (!conn) continue;
                // (a named lambda: g++ 12 mishandles temporaries next to a co_await in one expression)
                auto hold = [c = *conn]() -> awaitable<void> { (void)co_await c->closed(); };
                // One coroutine per connection holds it until it closes, while the loop goes
                // straight back to accepting; waiting here would hold up the next handshake.
                asio::co_spawn(ex, std::move(hold), asio::detached);
            }
        },
        asio::detached);
    auto cfg = client_cfg(ids, rtt);
    auto times = spawn(cli.io, [&]() -> awaitable<std::vector<double>> {
        std::vector<double> out;
        for (int i = 0; i < count; ++i) {
            auto t0 = Clock::now();
            auto conn = *client->connect(addr, cfg);
            auto st = co_await conn->established();
            auto t1 = Clock::now();
            if (!st) std::printf("  handshake %d failed: %s\n", i, st.error().describe().c_str());
            // Failed handshakes are printed and left out, so the result can have fewer than count
            // entries and the percentiles describe successes only.
            if (st) out.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            conn->close(0, "bitti");
        }
        co_return out;
    });
    auto out = wait(times);
    server->close(0, {});
    return out;
}

}  // namespace

// The optional argument picks one section: bulk, control or handshake. Any other word prints just
// the heading.
int main(int argc, char** argv) {
    std::string only = argc > 1 ? argv[1] : "";
    // Line buffering shows each round as it ends, even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Identities ids;
    std::printf("QUIC transport on loopback (ngtcp2 %s)\n", ngtcp2_version(0)->version_str);

    if (only.empty() || only == "bulk") {
    // One transfer moves with whatever else the machine runs at that moment, so the two transports
    // take turns for several rounds and the medians are compared.
    constexpr int kRounds = 5;
    std::vector<double> tcp, quic, tcp_cpu, quic_cpu;
    for (int round = 0; round < kRounds; ++round) {
        // Three readings bracket the two transfers, the middle one ending TCP's share and starting
        // QUIC's. Nothing else heavy should run between them, since the figure covers the whole
        // process.
        double cpu0 = cpu_seconds();
        tcp.push_back(tcp_bulk_mb_s());
        double cpu1 = cpu_seconds();
        quic.push_back(quic_bulk_mb_s(ids));
        double cpu2 = cpu_seconds();
        tcp_cpu.push_back(cpu1 - cpu0);
        quic_cpu.push_back(cpu2 - cpu1);
        // The processor time (both ends, user and system) moves much less with the load than the
        // wall clock does, and shows what a change saved.
        std::printf("  round %d: tcp %.0f MB/s, %.2f s of CPU; quic %.0f MB/s, %.2f s of CPU\n", round + 1, tcp.back(),
                    tcp_cpu.back(), quic.back(), quic_cpu.back());
    }
    // With five rounds the index is 0.5 * 4 + 0.5 = 2.5, cut to 2: the third of the sorted values.
    // Ranks 0 and 1 give the slowest and the fastest round.
    const double tcp_mid = percentile(tcp, 0.5), quic_mid = percentile(quic, 0.5);
    std::printf("bulk 200 MB, one unidirectional stream: median %.0f MB/s [%.0f-%.0f], %.2f s of CPU; TCP loopback "
                "median %.0f MB/s [%.0f-%.0f], %.2f s of CPU; ratio %.2f (goal >= 0.6)\n",
                quic_mid, percentile(quic, 0), percentile(quic, 1), percentile(quic_cpu, 0.5), tcp_mid, percentile(tcp, 0),
                percentile(tcp, 1), percentile(tcp_cpu, 0.5), quic_mid / tcp_mid);
    }
    if (only.empty() || only == "control") {
    auto idle = control_rtts_us(ids, false);
    auto loaded = control_rtts_us(ids, true);
    // percentile returns 0 for no samples, which would read as a perfect result, so nothing is
    // printed if either run came back empty. Division by 1000 turns microseconds into
    // milliseconds.
    if (!idle.empty() && !loaded.empty())
        std::printf("control round trip under 60 fps x 200 KB video: median %.3f ms, p99 %.3f ms (goals < 0.3, < 2) "
                    "over %zu samples; without video: median %.3f ms, p99 %.3f ms\n",
                    percentile(loaded, 0.5) / 1000, percentile(loaded, 0.99) / 1000, loaded.size(),
                    percentile(idle, 0.5) / 1000, percentile(idle, 0.99) / 1000);
    if (!loaded.empty())
        std::printf("  under video: p90 %.3f ms, p95 %.3f ms, max %.3f ms\n", percentile(loaded, 0.9) / 1000,
                    percentile(loaded, 0.95) / 1000, percentile(loaded, 1.0) / 1000);
    }
    if (only.empty() || only == "handshake") {
    // More handshakes here because a p99 is taken: 0.99 * 199 + 0.5 = 197.51 picks the 198th of
    // 200 sorted times. The baseline prints only a median, for which 20 are enough.
    auto fast = handshakes_ms(ids, 10ms, 200);
    auto slow = handshakes_ms(ids, 333ms, 20);
    if (!fast.empty() && !slow.empty())
        std::printf("handshake, mutual Ed25519, initial RTT 10 ms: median %.2f ms, p99 %.2f ms (goal < 5); "
                    "baseline with the default 333 ms: median %.2f ms\n",
                    percentile(fast, 0.5), percentile(fast, 0.99), percentile(slow, 0.5));
    }    return 0;
}
