// What a QUIC server endpoint costs per connection it holds, on loopback:
//   memory  the server process's resident memory for N idle connections, per connection, and
//           after every client has gone (beside what an explicit malloc_trim would still give back)
//   CPU     processor time of the endpoint's thread per datagram of no known connection (what a
//           stranger's flood costs), with N connections held, beside the same figure with none
// The server and its clients run in separate processes, so the server's memory is its own.
// Usage: bench_quic_endpoint [N ...]   (default: 0 1000 10000)

#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_figures.hpp"
#include "net/quic/endpoint.hpp"
#include "bench/quic/must_identity.hpp"
#include "net/quic/self_signed.hpp"
#include "testing/io_thread.hpp"

using namespace ryn;
using namespace ryn::net::quic;
using namespace ryn::identity::trust;
using namespace std::chrono_literals;
using asio::awaitable;
using udp = asio::ip::udp;

namespace {

constexpr int kClientSockets = 20;     // clients spread over this many source addresses
constexpr int kHandshakesAtOnce = 200;
constexpr int kStrayRounds = 5;
constexpr int kStrayDatagrams = 10'000;  // per round
constexpr int kStrayBatch = 500;

// The processor-time clock of the thread that runs `t`.
clockid_t thread_clock(ryn::testing::IoThread& t) {
    std::promise<clockid_t> id;
    asio::post(t.io(), [&id] {
        clockid_t c{};
        pthread_getcpuclockid(pthread_self(), &c);
        id.set_value(c);
    });
    return id.get_future().get();
}

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using bench::must_identity;

CertVerifier anyone() {
    return [](std::span<const std::uint8_t>) { return CertCheck{CertVerdict::accept, {}}; };
}

TransportSettings idle_settings() {
    TransportSettings t;
    t.initial_rtt = 10ms;
    t.max_idle_timeout = 600'000ms;  // idle connections stay for the whole measurement
    return t;
}

template <class T>
void put(int fd, const T& v) {
    if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) std::exit(2);
}
template <class T>
T take(int fd) {
    T v{};
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) std::exit(2);
    return v;
}

template <class P>
bool wait_until(P pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The clients: `n` connections held open until told, then closed.
[[noreturn]] void client_process(int n, int port_fd, int ready_fd, int close_fd) {
    const auto port = take<unsigned short>(port_fd);
    ryn::testing::IoThread cli;
    auto id = must_identity("viewer");
    auto cfg = std::make_shared<ryn::identity::trust::ClientConfig>();
    cfg->credentials = id.credentials;
    cfg->verify_server = anyone();
    cfg->server_name = "ryn";
    cfg->transport = idle_settings();
    const udp::endpoint server{asio::ip::make_address("127.0.0.1"), port};
    std::vector<EndpointPtr> sockets;
    for (int i = 0; i < kClientSockets; ++i)
        sockets.push_back(*Endpoint::bind(cli.executor(), {asio::ip::make_address("127.0.0.1"), 0}));
    std::promise<std::vector<ConnectionPtr>> made;
    auto connect_all = [&]() -> awaitable<void> {
        std::vector<ConnectionPtr> conns;
        int failed = 0;
        for (int i = 0; i < n; i += kHandshakesAtOnce) {
            std::vector<ConnectionPtr> batch;
            for (int j = i; j < std::min(n, i + kHandshakesAtOnce); ++j)
                batch.push_back(*sockets[static_cast<std::size_t>(j % kClientSockets)]->connect(server, cfg));
            for (auto& c : batch) {
                if (!(co_await c->established())) ++failed;
                conns.push_back(c);
            }
        }
        if (failed > 0) std::printf("  %d of %d handshakes failed\n", failed, n);
        made.set_value(std::move(conns));
    };
    asio::co_spawn(cli.io(), connect_all, asio::detached);
    auto conns = made.get_future().get();
    put(ready_fd, 1);
    (void)take<int>(close_fd);
    asio::post(cli.io(), [&conns] {
        for (auto& c : conns) c->close(0, "bitti");
    });
    wait_until([&] {
        for (auto& s : sockets)
            if (s->connection_count() > 0) return false;
        return true;
    }, 60s);
    asio::post(cli.io(), [&conns] { conns.clear(); });
    std::this_thread::sleep_for(100ms);
    ::_exit(0);  // nothing of this process is needed any more
}

// The server: measures and prints.
[[noreturn]] void server_process(int n, int port_fd, int ready_fd, int close_fd) {
    ryn::testing::IoThread srv;
    const clockid_t srv_clock = thread_clock(srv);
    auto id = must_identity("host");
    auto cfg = std::make_shared<ryn::identity::trust::ServerConfig>();
    cfg->credentials = id.credentials;
    cfg->verify_client = anyone();
    cfg->transport = idle_settings();
    EndpointOptions options;
    options.server = cfg;
    options.max_pending_incoming = 2 * kHandshakesAtOnce;
    auto server = *Endpoint::bind(srv.executor(), {asio::ip::make_address("127.0.0.1"), 0}, options);
    auto held = std::make_shared<std::vector<ConnectionPtr>>();  // touched on the server's thread only
    auto accept_all = [server, held]() -> awaitable<void> {
        while (auto in = co_await server->accept()) {
            auto c = in->accept();
            if (c) held->push_back(std::move(*c));
        }
    };
    asio::co_spawn(srv.io(), accept_all, asio::detached);
    std::this_thread::sleep_for(100ms);
    const double rss_empty = bench::resident_mb();
    put(port_fd, server->local_address().port());
    (void)take<int>(ready_fd);
    if (!wait_until([&] { return server->stats().connections == static_cast<std::size_t>(n); }, 60s))
        std::printf("  only %zu of %d connections arrived\n", server->stats().connections, n);
    std::this_thread::sleep_for(300ms);
    const double rss_full = bench::resident_mb();

    // A stranger's flood: short-header datagrams of no known connection, from one more address.
    asio::io_context raw_io;
    udp::socket stranger(raw_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::uint8_t> stray(80);
    for (std::size_t i = 0; i < stray.size(); ++i) stray[i] = static_cast<std::uint8_t>(i * 37 + 11);
    stray[0] = 0x40;
    // Rounds, as the machine's other work moves each one: the median is printed with the range.
    // What the endpoint's thread spends with no datagram arriving is measured apart.
    const double idle0 = cpu_seconds(srv_clock);
    std::this_thread::sleep_for(1s);
    const double idle_per_s = cpu_seconds(srv_clock) - idle0;
    std::vector<double> per_datagram_us;
    std::uint64_t counted = 0, resets = 0;
    for (int round = 0; round < kStrayRounds; ++round) {
        const auto before = server->stats();
        const double cpu0 = cpu_seconds(srv_clock);
        const auto wall0 = std::chrono::steady_clock::now();
        for (int sent = 0; sent < kStrayDatagrams;) {
            for (int i = 0; i < kStrayBatch; ++i, ++sent) {
                stray[1] = static_cast<std::uint8_t>(sent);
                stray[2] = static_cast<std::uint8_t>(sent >> 8);
                std::error_code ec;
                stranger.send_to(asio::buffer(stray), server->local_address(), 0, ec);
            }
            // Paced by the server: a batch is sent once the last was taken (the rest of a batch
            // the socket dropped is not waited for).
            wait_until([&] { return server->stats().unknown_datagrams - before.unknown_datagrams >= static_cast<std::uint64_t>(sent); },
                       1s);
        }
        std::this_thread::sleep_for(50ms);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double cpu = cpu_seconds(srv_clock) - cpu0 - idle_per_s * wall;
        const auto after = server->stats();
        const auto got = after.unknown_datagrams - before.unknown_datagrams;
        counted += got;
        resets += after.stateless_resets_sent - before.stateless_resets_sent;
        if (got > 0) per_datagram_us.push_back(cpu * 1e6 / static_cast<double>(got));
    }
    std::sort(per_datagram_us.begin(), per_datagram_us.end());

    put(close_fd, 1);
    wait_until([&] { return server->stats().connections == 0; }, 60s);
    asio::post(srv.io(), [held] { held->clear(); });
    wait_until([&] { return server->stats().connection_states == 0; }, 30s);
    std::this_thread::sleep_for(500ms);
    const double rss_after = bench::resident_mb();
    ::malloc_trim(0);
    const double rss_trimmed = bench::resident_mb();
    const auto end = server->stats();

    if (!per_datagram_us.empty())
        std::printf("%6d connections: CPU per unknown datagram median %.2f us [%.2f-%.2f] over %d rounds (%llu datagrams, "
                    "%llu answered with a reset; the thread's idle %.1f ms of CPU per second taken off)\n",
                    n, per_datagram_us[per_datagram_us.size() / 2], per_datagram_us.front(), per_datagram_us.back(),
                    kStrayRounds, static_cast<unsigned long long>(counted), static_cast<unsigned long long>(resets),
                    idle_per_s * 1e3);
    std::printf("%6d connections: memory %.1f MB empty, %.1f MB held (%.1f KB per connection; the estimate "
                "limits are sized by: %zu KB), %.1f MB after all closed (%llu returns to the system); an explicit "
                "malloc_trim after that: %.1f MB\n",
                n, rss_empty, rss_full, n > 0 ? (rss_full - rss_empty) * 1024.0 / n : 0.0, kIdleConnectionBytes / 1024,
                rss_after,
                static_cast<unsigned long long>(end.memory_returns), rss_trimmed);
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {0, 1000, 10'000};
    std::printf("QUIC server endpoint per connection, loopback; machine load %s\n", bench::machine_load().c_str());
    for (int n : counts) {
        int port_pipe[2], ready_pipe[2], close_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(ready_pipe) != 0 || ::pipe(close_pipe) != 0) return 1;
        // Children are forked before this process starts any thread.
        pid_t server = ::fork();
        if (server == 0) {
            server_process(n, port_pipe[1], ready_pipe[0], close_pipe[1]);
        }
        pid_t client = ::fork();
        if (client == 0) {
            client_process(n, port_pipe[0], ready_pipe[1], close_pipe[0]);
        }
        for (int* p : {port_pipe, ready_pipe, close_pipe}) {
            ::close(p[0]);
            ::close(p[1]);
        }
        int st = 0;
        ::waitpid(server, &st, 0);
        ::waitpid(client, &st, 0);
    }
    std::printf("machine load after: %s\n", bench::machine_load().c_str());
    return 0;
}
