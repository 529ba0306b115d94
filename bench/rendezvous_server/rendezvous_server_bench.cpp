// The rendezvous server as it stands on the open internet, on 127.0.0.1 in one process:
//  1. the relay alone (bench/rendezvous/relay_figures.hpp);
//  2. handshakes per second the server completes for real clients;
//  3. a flood of valid client Initials from an address that never answers (as forged source
//     addresses never do): bytes the server sends back per byte received, and its memory;
//  4. with 1,000 and 10,000 registered connections, under each attack on its limits
//     (attack_figures.hpp).
// Usage: bench_rendezvous_server [flood seconds (20)] [Initials per second (300)] [registered connections...]

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/process_figures.hpp"
#include "bench/rendezvous/relay_figures.hpp"
#include "bench/rendezvous_server/attack_figures.hpp"
#include "identity/trust/client_config.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/server/server.hpp"
#include "testing/net/initial_flood.hpp"
#include "testing/net/private_network.hpp"

using namespace ryn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// The server on a thread of its own.
struct Server {
    explicit Server(rendezvous::server::ServerOptions options)
        : key(identity::DeviceIdentity::generate()), guard(asio::make_work_guard(io)) {
        options.listen = {kLoopback, 0};
        options.log = [](const std::string&) {};
        auto started = rendezvous::server::RendezvousServer::start(io.get_executor(), key, std::move(options));
        if (started) server = *started;
        thread = std::thread([this] { io.run(); });
    }
    ~Server() {
        if (server) server->stop();
        guard.reset();
        std::this_thread::sleep_for(300ms);
        io.stop();
        thread.join();
    }
    asio::io_context io;
    identity::DeviceIdentity key;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::shared_ptr<rendezvous::server::RendezvousServer> server;
    std::thread thread;
};

// Real clients, `parallel` at a time, each connecting and closing, for `span`.
int handshake_figures() {
    Server s({});
    if (!s.server) {
        std::printf("rendezvous server: did not start\n");
        return 1;
    }
    asio::io_context io;
    auto client = rendezvous::make_rendezvous_client(identity::DeviceIdentity::generate(), s.server->fingerprint());
    if (!client) return 1;
    const asio::ip::udp::endpoint to(kLoopback, s.server->local_address().port());
    std::size_t done = 0, failed = 0;
    const auto span = 3s;
    const auto t0 = Clock::now();
    constexpr int kParallel = 8;
    auto worker = [&]() -> asio::awaitable<void> {
        auto ep = ryn::net::quic::Endpoint::bind(io.get_executor(), {kLoopback, 0});
        if (!ep) co_return;
        while (Clock::now() - t0 < span) {
            auto conn = (*ep)->connect(to, client->config, "ryn-rv");
            if (!conn) {
                ++failed;
                continue;
            }
            auto st = co_await (*conn)->established();
            (st ? done : failed)++;
            (*conn)->close(0, "");
        }
        co_await (*ep)->wait_idle();
    };
    for (int i = 0; i < kParallel; ++i) asio::co_spawn(io, worker(), asio::detached);
    io.run();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("rendezvous server: %.0f handshakes completed per second (%zu in %.1f s, %d clients at a time, %zu failed; "
                "load %s)\n",
                static_cast<double>(done) / secs, done, secs, kParallel, failed, bench::machine_load().c_str());
    return 0;
}

// `sources` senders share the flood, each from an address of its own (127.0.0.2 and up: a
// private network of the benchmark's own makes them local), so the per-address bounds do not
// hide the address validation; without a private network every Initial comes from 127.0.0.1.
int flood_figures(int seconds, double per_second) {
    const auto count = static_cast<std::size_t>(seconds * per_second);
    int rc = 0;
    auto run = [&](std::size_t sources) {
        const auto initials = ryn::testing::fresh_initials(count, {ryn::identity::trust::kRendezvousAlpn});
        Server s({});
        if (!s.server) {
            rc = 1;
            return;
        }
        const asio::ip::udp::endpoint to(kLoopback, s.server->local_address().port());
        // The senders' shares are dealt out before the first reading, so the memory figure is the
        // server's and not the benchmark's own copy of the flood.
        std::vector<std::vector<std::vector<std::uint8_t>>> shares(sources);
        for (std::size_t i = 0; i < initials.size(); ++i) shares[i % sources].push_back(initials[i]);
        std::this_thread::sleep_for(200ms);
        const double rss_before = bench::resident_mb();
        std::vector<ryn::testing::FloodFigures> figures(sources);
        std::vector<std::thread> senders;
        for (std::size_t k = 0; k < sources; ++k) {
            const auto from = sources == 1 ? kLoopback : asio::ip::address_v4(0x7f000002u + static_cast<std::uint32_t>(k));
            senders.emplace_back([&, k, from] {
                figures[k] = ryn::testing::flood_initials({from, 0}, to, shares[k], per_second / static_cast<double>(sources), 2000ms);
            });
        }
        for (auto& t : senders) t.join();
        const double rss_after = bench::resident_mb();
        std::uint64_t in = 0, out = 0;
        for (const auto& f : figures) {
            in += f.bytes_sent;
            out += f.bytes_received;
        }
        const auto c = s.server->counters();
        const std::size_t threshold = rendezvous::server::ServerOptions{}.retry_threshold;
        std::printf("rendezvous server: flood of %zu valid Initials, %.0f a second for %d s, from %zu address%s that never "
                    "answer%s: %.3f bytes out per byte in (goal <= 1 once %zu handshakes are in flight); %llu Retries, "
                    "%llu refused; memory %.1f MB -> %.1f MB (goal: flat) (load %s)\n",
                    count, per_second, seconds, sources, sources == 1 ? "" : "es", sources == 1 ? "s" : "",
                    static_cast<double>(out) / static_cast<double>(std::max<std::uint64_t>(1, in)), threshold,
                    static_cast<unsigned long long>(c.retries),
                    static_cast<unsigned long long>(c.refused_handshakes + c.refused_connections), rss_before, rss_after,
                    bench::machine_load().c_str());
    };
    if (auto why = ryn::testing::in_private_network([&] { run(100); })) {
        std::printf("rendezvous server: no private network (%s): the flood comes from one address\n", why->c_str());
        run(1);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") return bench::rendezvous_server::serve();
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const double per_second = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 300.0;
    std::printf("rendezvous server: load before %s\n", bench::machine_load().c_str());
    int rc = bench::relay::relay_figures();
    rc |= handshake_figures();
    rc |= flood_figures(seconds, per_second);
    std::vector<std::size_t> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))));
    if (counts.empty()) counts = {1000, 10000};
    rc |= bench::rendezvous_server::attack_figures("/proc/self/exe", counts);
    return rc;
}
