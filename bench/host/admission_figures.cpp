// A sharing host's admissions under each attack on its handshake places, beside the same with no
// attack: the known device's time from its first packet to the HelloAck (three rounds), a new
// viewer's with the access code, and the host's peak and final memory. The host runs as a child
// process of its own (this program again, with --serve), so its memory is its own and not the
// attackers'; everybody runs in a private network of the benchmark's own.
//
//   bench_host_admission [churn attempts a second (1024)]

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "bench/process_figures.hpp"
#include "bench/serving_child.hpp"
#include "host/engine.hpp"
#include "identity/access_code.hpp"
#include "testing/host/admission_attacks.hpp"
#include "testing/host/scripted_consent.hpp"
#include "testing/net/delay_path.hpp"
#include "testing/net/private_network.hpp"
#include "testing/seeded_identity.hpp"


namespace {

using namespace std::chrono_literals;
using namespace ryn;
using asio::ip::make_address;
using Udp = asio::ip::udp::endpoint;
namespace rt = ryn::testing;

// The child: a host on 127.0.0.1 with an access code and one known device, its port on the first
// line of standard output; it stops when its standard input ends.
int serve() {
    asio::io_context io;
    host::HostConfig cfg;
    cfg.host_name = "Ofis";
    cfg.bind_addr = Udp(make_address("127.0.0.1"), 0);
    cfg.events = host::HostEventChannel::create(io.get_executor(), 256);
    cfg.pin_hash = *identity::make_pin_hash("123456");
    cfg.known_devices = {identity::fingerprint_of_key(rt::make_identity(2).public_key())};
    auto events = cfg.events;
    std::unique_ptr<host::HostHandle> handle;
    auto start = [&]() -> asio::awaitable<void> {
        auto started = co_await host::start_host(std::move(cfg), rt::make_identity(1),
                                                 std::make_shared<rt::ScriptedConsent>(std::uint8_t{0}));
        if (!started) {
            io.stop();
            co_return;
        }
        handle = std::move(*started);
        std::cout << handle->local_addr.port() << std::endl;
        // Nobody reads the events: they are taken as they come, so the host never waits for room.
        for (;;) {
            asio::error_code ec;
            (void)co_await events->channel().async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    };
    asio::co_spawn(io, start(), asio::detached);
    std::thread reader([&io] {
        char c;
        while (::read(0, &c, 1) == 1) {
        }
        asio::post(io, [&io] { io.stop(); });
    });
    io.run();
    reader.join();
    return 0;
}

// The host in a process of its own (this program with --serve); its first line is its port.
struct HostChild {
    bench::ServingChild process;
    std::uint16_t port = 0;
    bool start(const char* self) {
        const auto line = process.start(self);
        if (!line) return false;
        port = static_cast<std::uint16_t>(std::atoi(line->c_str()));
        return port != 0;
    }
    std::pair<double, double> memory() const { return process.memory(); }
};

std::string times(const std::vector<rt::AdmissionTry>& tries) {
    std::string out;
    char buf[64];
    for (const auto& t : tries) {
        if (!out.empty()) out += ", ";
        if (t.took) std::snprintf(buf, sizeof buf, "%.0f ms", t.took->count());
        else std::snprintf(buf, sizeof buf, "REFUSED");
        out += buf;
    }
    return out;
}

enum class Attack { none, silent_hellos, churn };

// One host, one attack (or none), the known device three times and then a new viewer, each
// `one_way` away (through a path of its own) or direct.
void scenario(const char* self, const char* name, Attack attack, std::chrono::milliseconds one_way, double churn_rate,
              bool churn_one_network) {
    HostChild child;
    if (!child.start(self)) {
        std::printf("host admission: %s: the host did not start\n", name);
        return;
    }
    const Udp host_at(make_address("127.0.0.1"), child.port);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::vector<rt::AdmissionTry> owner_tries, newcomer_tries;
    double attack_peak = 0;
    std::uint64_t attack_count = 0;
    std::promise<void> done;
    auto body = [&]() -> asio::awaitable<void> {
        rt::SilentHellos silent;
        std::unique_ptr<rt::Churn> churn;
        if (attack == Attack::silent_hellos) {
            for (int i = 0; i < 8; ++i) {
                const auto from = asio::ip::make_address_v4(0x7f000000u + 10u + static_cast<std::uint32_t>(i));
                auto cfg = rt::viewer_client_config(rt::make_identity(static_cast<std::uint8_t>(100 + i)));
                for (int k = 0; k < 4; ++k) asio::co_spawn(io, rt::send_hello_and_go_silent(io, from, host_at, cfg, silent), asio::detached);
            }
        } else if (attack == Attack::churn) {
            std::vector<std::string> from;
            for (int i = 1; i <= 64; ++i) from.push_back(churn_one_network ? "127.0.7." + std::to_string(i) : "127.0." + std::to_string(9 + i) + ".1");
            churn = std::make_unique<rt::Churn>(io, host_at, from, churn_rate, rt::make_identity(100));
        }
        if (attack != Attack::none) co_await rt::sleep_for(3s);  // the attack in full swing
        std::unique_ptr<rt::DelayPath> owner_path, newcomer_path;
        Udp owner_to = host_at, newcomer_to = host_at;
        if (one_way.count() > 0) {
            owner_path = std::make_unique<rt::DelayPath>(host_at, one_way, make_address("127.0.200.1"));
            newcomer_path = std::make_unique<rt::DelayPath>(host_at, one_way, make_address("127.0.201.1"));
            owner_to = owner_path->address();
            newcomer_to = newcomer_path->address();
        }
        auto ep = net::quic::Endpoint::bind(io.get_executor(), Udp(make_address("127.0.0.1"), 0));
        auto ep2 = net::quic::Endpoint::bind(io.get_executor(), Udp(make_address("127.0.0.1"), 0));
        if (ep && ep2) {
            for (int round = 0; round < 3; ++round) {
                owner_tries.push_back(co_await rt::try_admission(*ep, owner_to, rt::make_identity(2), "123456"));
                attack_peak = std::max(attack_peak, child.memory().first);
            }
            for (int t = 0; t < 3; ++t) {
                newcomer_tries.push_back(co_await rt::try_admission(*ep2, newcomer_to, rt::make_identity(3), "123456"));
                if (newcomer_tries.back().took) break;
            }
        }
        attack_count = attack == Attack::silent_hellos ? silent.hellos.load() : churn ? churn->attempts() : 0;
        silent.stop = true;
        if (churn) {
            churn->stop();
            while (!churn->stopped()) co_await rt::sleep_for(10ms);
        }
        while (silent.running > 0) co_await rt::sleep_for(10ms);
        co_await rt::sleep_for(3100ms);  // the lingering attempts are let go
        if (ep) (*ep)->abort();
        if (ep2) (*ep2)->abort();
        done.set_value();
    };
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::printf("host admission: a client task ended with an exception\n");
    });
    done.get_future().wait();
    const auto [peak, end] = child.memory();
    guard.reset();
    io.stop();
    runner.join();
    std::printf("host admission: %s: known device %s; new viewer %s (try %zu); host memory peak %.1f MB, %.1f MB after"
                " (%llu attack %s) (load %s)\n",
                name, times(owner_tries).c_str(), times({newcomer_tries.empty() ? rt::AdmissionTry{} : newcomer_tries.back()}).c_str(),
                newcomer_tries.size(), peak, end, static_cast<unsigned long long>(attack_count),
                attack == Attack::silent_hellos ? "Hellos" : "attempts", bench::machine_load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
    ::signal(SIGPIPE, SIG_IGN);
    const double rate = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 1024.0;
    const char* self = "/proc/self/exe";
    char rate_name[96];
    std::snprintf(rate_name, sizeof rate_name, "churn from 64 networks, %.0f a second, 250 ms away", rate);
    char rate_name_one[96];
    std::snprintf(rate_name_one, sizeof rate_name_one, "churn from one network, %.0f a second, 250 ms away", rate);
    auto why = rt::in_private_network([&] {
        scenario(self, "no attack, direct", Attack::none, 0ms, 0, false);
        scenario(self, "complete Hellos never acknowledged from 8 addresses, direct", Attack::silent_hellos, 0ms, 0, false);
        scenario(self, "no attack, 250 ms away", Attack::none, 250ms, 0, false);
        scenario(self, rate_name, Attack::churn, 250ms, rate, false);
        scenario(self, rate_name_one, Attack::churn, 250ms, rate, true);
    });
    if (why) std::printf("host admission: no private network (%s): no figures\n", why->c_str());
    return 0;
}
