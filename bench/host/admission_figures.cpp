// A sharing host's admissions under each attack on its handshake places, beside the same with no
// attack: over ten tries each, how often the known device and a new viewer with the access code
// get in at the first attempt and within three (a pause of half a second, then a second, between
// attempts, as the viewer makes them), near the host and 250 ms away (each way); their median
// time to the HelloAck; and the host's peak and final memory. The host runs as a child process of its own
// (this program again, with --serve), so its memory is its own and not the attackers'; everybody
// runs in a private network of the benchmark's own.
//
//   bench_host_admission [tries (10)]

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

enum class Attack { none, silent_hellos, late_retry, churn, churn_one_network, mixed };

// One try: up to three attempts, the second after half a second, the third after another second.
struct Tried {
    bool first = false;
    bool within_three = false;
    double took_ms = 0;         // to the HelloAck of the attempt that got in
    std::string first_refusal;  // why the first attempt failed
};

asio::awaitable<Tried> one_try(net::quic::EndpointPtr ep, Udp to, const identity::DeviceIdentity& id) {
    Tried t;
    for (int attempt = 0; attempt < 3 && !t.within_three; ++attempt) {
        if (attempt > 0) co_await rt::sleep_for(attempt == 1 ? 500ms : 1000ms);
        const auto r = co_await rt::try_admission(ep, to, id, "123456");
        if (attempt == 0 && !r.took) t.first_refusal = r.refusal;
        if (r.took) {
            t.within_three = true;
            t.first = attempt == 0;
            t.took_ms = r.took->count();
        }
    }
    co_return t;
}

std::string rates(const std::vector<Tried>& tries) {
    int first = 0, three = 0;
    std::vector<double> took;
    for (const auto& t : tries) {
        first += t.first;
        three += t.within_three;
        if (t.within_three) took.push_back(t.took_ms);
    }
    std::sort(took.begin(), took.end());
    std::string why;
    for (const auto& t : tries)
        if (!t.first && why.find(t.first_refusal) == std::string::npos) why += (why.empty() ? "" : "; ") + t.first_refusal;
    char buf[128];
    if (took.empty()) {
        std::snprintf(buf, sizeof buf, "first %d/%zu, within three %d/%zu", first, tries.size(), three, tries.size());
        return std::string(buf) + " [first attempts refused: " + why + "]";
    }
        std::snprintf(buf, sizeof buf, "first %d/%zu, within three %d/%zu (median %.0f ms)", first, tries.size(), three,
                      tries.size(), took[took.size() / 2]);
    return why.empty() ? std::string(buf) : std::string(buf) + " [first attempts refused: " + why + "]";
}

// One host, one attack (or none) in full swing; then, near the host and 250 ms away, `tries`
// tries of the known device and `tries` of a new viewer, in turn.
void scenario(const char* self, const char* name, Attack attack, int tries, const std::string& only) {
    if (!only.empty() && std::string(name).find(only) == std::string::npos) return;
    HostChild child;
    if (!child.start(self)) {
        std::printf("host admission: %s: the host did not start\n", name);
        return;
    }
    const Udp host_at(make_address("127.0.0.1"), child.port);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    std::vector<Tried> owner_near, owner_far, newcomer_near, newcomer_far;
    std::uint64_t attack_count = 0;
    std::promise<void> done;
    auto body = [&]() -> asio::awaitable<void> {
        rt::SilentHellos silent;
        rt::HeldHandshakes holders;
        std::vector<net::quic::EndpointPtr> holder_eps;
        std::unique_ptr<rt::Churn> churn;
        if (attack == Attack::silent_hellos || attack == Attack::mixed) {
            for (int i = 0; i < 8; ++i) {
                const auto from = asio::ip::make_address_v4(0x7f000000u + 10u + static_cast<std::uint32_t>(i));
                auto cfg = rt::viewer_client_config(rt::make_identity(static_cast<std::uint8_t>(100 + i)));
                for (int k = 0; k < 4; ++k) asio::co_spawn(io, rt::send_hello_and_go_silent(io, from, host_at, cfg, silent), asio::detached);
            }
        }
        if (attack == Attack::mixed) {
            // 64 addresses, each holding four completed handshakes in silence.
            for (int i = 0; i < 64; ++i) {
                const auto from = make_address("127.1." + std::to_string(i) + ".1");
                auto ep = net::quic::Endpoint::bind(io.get_executor(), Udp(from, 0));
                if (!ep) continue;
                holder_eps.push_back(*ep);
                auto cfg = rt::viewer_client_config(rt::make_identity(static_cast<std::uint8_t>(150 + i % 64)));
                for (int k = 0; k < 4; ++k) asio::co_spawn(io, rt::hold_handshake(*ep, host_at, cfg, holders), asio::detached);
            }
        }
        if (attack == Attack::late_retry || attack == Attack::churn || attack == Attack::churn_one_network ||
            attack == Attack::mixed) {
            std::vector<std::string> from;
            for (int i = 1; i <= 64; ++i)
                from.push_back(attack == Attack::churn_one_network ? "127.0.7." + std::to_string(i) : "127.0." + std::to_string(9 + i) + ".1");
            if (attack == Attack::late_retry)
                churn = std::make_unique<rt::Churn>(io, host_at, from, 128, rt::make_identity(100), 500ms, 900ms);
            else
                churn = std::make_unique<rt::Churn>(io, host_at, from, 1024, rt::make_identity(100));
        }
        if (attack != Attack::none) co_await rt::sleep_for(3s);  // the attack in full swing
        rt::DelayPath owner_path(host_at, 250ms, make_address("127.0.200.1"));
        rt::DelayPath newcomer_path(host_at, 250ms, make_address("127.0.201.1"));
        auto ep = net::quic::Endpoint::bind(io.get_executor(), Udp(make_address("127.0.0.1"), 0));
        auto ep2 = net::quic::Endpoint::bind(io.get_executor(), Udp(make_address("127.0.0.1"), 0));
        if (ep && ep2) {
            // Each try after the host has seen the last session end (its close is on its way for
            // a round trip from far away): a host with a session is busy, which is not measured here.
            for (int t = 0; t < tries; ++t) {
                owner_near.push_back(co_await one_try(*ep, host_at, rt::make_identity(2)));
                co_await rt::sleep_for(100ms);
                newcomer_near.push_back(co_await one_try(*ep2, host_at, rt::make_identity(3)));
                co_await rt::sleep_for(100ms);
                owner_far.push_back(co_await one_try(*ep, owner_path.address(), rt::make_identity(2)));
                co_await rt::sleep_for(800ms);
                newcomer_far.push_back(co_await one_try(*ep2, newcomer_path.address(), rt::make_identity(3)));
                co_await rt::sleep_for(800ms);
            }
        }
        attack_count = (churn ? churn->attempts() : 0) + silent.hellos.load() + holders.handshakes.load();
        silent.stop = true;
        holders.stop = true;
        if (churn) {
            churn->stop();
            while (!churn->stopped()) co_await rt::sleep_for(10ms);
        }
        for (auto& h : holder_eps) h->abort();
        while (silent.running > 0 || holders.running > 0) co_await rt::sleep_for(10ms);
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
    std::printf("host admission: %s:\n"
                "  near:         known device %s; new viewer %s\n"
                "  250 ms away:  known device %s; new viewer %s\n"
                "  host memory peak %.1f MB, %.1f MB after (%llu attack attempts) (load %s)\n",
                name, rates(owner_near).c_str(), rates(newcomer_near).c_str(), rates(owner_far).c_str(),
                rates(newcomer_far).c_str(), peak, end, static_cast<unsigned long long>(attack_count),
                bench::machine_load().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
    ::signal(SIGPIPE, SIG_IGN);
    const int tries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // A second argument runs only the scenarios whose name holds it.
    const std::string only = argc > 2 ? argv[2] : "";
    const char* self = "/proc/self/exe";
    auto why = rt::in_private_network([&] {
        scenario(self, "no attack", Attack::none, tries, only);
        scenario(self, "strangers answering the Retry 500-900 ms late from 64 /24s, 128 a second", Attack::late_retry, tries, only);
        scenario(self, "churn from 64 /24s, 1024 a second", Attack::churn, tries, only);
        scenario(self, "churn from one /24, 1024 a second", Attack::churn_one_network, tries, only);
        scenario(self, "complete Hellos never acknowledged from 8 addresses", Attack::silent_hellos, tries, only);
        scenario(self, "mixed: those Hellos, the churn from 64 /24s and 64 addresses holding 4 handshakes each", Attack::mixed,
                 tries, only);
    });
    if (why) std::printf("host admission: no private network (%s): no figures\n", why->c_str());
    return 0;
}
