/*
 * Measures a rendezvous server in a child process over loopback while hostile loads press on it.
 * attack_figures enters a private network, runs the held-handshake figures once, then figures_for
 * once per connection count, each with a server of its own. serve() is the child's side: it prints
 * its port and fingerprint, then one line of counters for each byte on its standard input, which
 * ServerChild parses. Clients are coroutines on a ClientThread, and the measuring thread polls
 * atomics that they set last. Each load ends through a stop flag that has to be set before its
 * ClientThread is destroyed.
 */
#include "bench/rendezvous_server/attack_figures.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <iostream>
#include <string>
#include <mutex>
#include <thread>

#include "bench/process_figures.hpp"
#include "bench/serving_child.hpp"
#include "identity/fingerprint.hpp"
#include "identity/trust/client_config.hpp"
#include "rendezvous/connection.hpp"
#include "rendezvous/server/server.hpp"
#include "testing/net/delay_path.hpp"
#include "testing/net/initial_flood.hpp"
#include "testing/net/private_network.hpp"
#include "testing/net/retry_only_path.hpp"

namespace ryn::bench::rendezvous_server {
namespace {

using namespace std::chrono_literals;
using namespace ryn::rendezvous;
using Clock = std::chrono::steady_clock;
using asio::ip::make_address;

// A client task that fails is reported and counted out; the figures go on.
void report_fault(std::exception_ptr e) {
    // co_spawn calls this handler when a task ends normally as well, then with a null pointer.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::printf("rendezvous server: a client task ended with an exception: %s\n", x.what());
    }
}

std::uint16_t port_of(const RendezvousConfig& c) {
    return static_cast<std::uint16_t>(std::stoi(c.server.substr(c.server.rfind(':') + 1)));
}

// The server in its own process.
struct ServerChild {
    ServingChild process;
    RendezvousConfig config;

    // Its first line is its port and its key's fingerprint.
    bool start(const char* self) {
        const auto line = process.start(self);
        if (!line) return false;
        // The line reads as a port, one space and the fingerprint in hex, just as serve() prints
        // it. A missing line, space or valid fingerprint makes the start fail and leaves config
        // unset.
        const auto space = line->find(' ');
        if (space == std::string::npos) return false;
        auto fp = identity::parse_fingerprint_hex(line->substr(space + 1));
        if (!fp) return false;
        config = {"127.0.0.1:" + line->substr(0, space), *fp};
        return true;
    }
    std::uint16_t port() const { return port_of(config); }
    double rss_mb() const { return ryn::bench::resident_mb(std::to_string(process.pid())); }
    // Some of the server's counters, from one thread at a time.
    struct Counters {
        // counters() reads these in the order serve() writes them, so a new counter has to take
        // the same place in both.
        std::size_t handshakes = 0, evicted = 0, refused = 0, retries = 0, memory_returns = 0;
        double longest_return_ms = 0;
    };
    // Sends one byte and blocks until the child's line arrives. Requests and answers are matched
    // by order alone, so two threads asking at once could take each other's line. If the write
    // fails, the counters come back as zeros.
    Counters counters() const {
        Counters c;
        if (::write(process.to_child(), "c", 1) != 1) return c;
        std::string line;
        process.read_line(line);
        std::istringstream(line) >> c.handshakes >> c.evicted >> c.refused >> c.retries >> c.memory_returns >> c.longest_return_ms;
        return c;
    }
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(process.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The process name stands in parentheses and may itself hold spaces or parentheses, so
        // counting starts after the last ')'. The 2 skips that character and the space behind it.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string f;
        double ticks = 0;
        // The first word left is field 3 of /proc/PID/stat. Fields 14 and 15 are user and system
        // time in clock ticks: 150 and 50 ticks at 100 a second make 2.0 s.
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14 || i == 15) ticks += std::strtod(f.c_str(), nullptr);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

// An io_context on a thread of its own, for one group of clients.
struct ClientThread {
    asio::io_context io;
    // Declared between io and thread on purpose: the guard exists before the thread starts, so
    // io.run() does not return while there are no clients yet.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    std::vector<std::thread> senders;  // plain sockets' threads, ended by the attack's stop
    // The senders loop until the attack's stop flag is set, so the flag has to be set first or the
    // join here blocks. Client coroutines get no such wait: io.stop() leaves them suspended where
    // they are, and they are destroyed with io.
    ~ClientThread() {
        for (auto& s : senders) s.join();
        guard.reset();
        io.stop();
        thread.join();
    }
    template <class F>
    void spawn(F f) {
        // A client that fails is reported and counted out; the figures go on.
        asio::co_spawn(io, std::move(f), report_fault);
    }
};

// Holds its session for as long as it lives. Destroying a registered host's Party therefore ends
// that host's connection, which figures_for relies on when it clears its hosts.
struct Party {
    net::quic::EndpointPtr endpoint;  // shared by many parties; the last one's end closes it
    RvSessionPtr session;
    std::string number;
};

asio::awaitable<std::optional<Party>> connect_as(RendezvousConfig config, const net::quic::EndpointPtr& ep,
                                                 std::optional<asio::ip::udp::endpoint> via = std::nullopt) {
    // Only the address changes; the expected fingerprint stays the server's, so the handshake
    // still checks the server's key at the far end of the path.
    if (via) config.server = via->address().to_string() + ":" + std::to_string(via->port());
    // A new identity for each call, so repeated connections from one address come as different
    // devices.
    const auto id = identity::DeviceIdentity::generate();
    auto client = make_rendezvous_client(id, config.fingerprint);
    if (!client) co_return std::nullopt;
    auto clock = base::real_task_clock();
    auto s = co_await connect_rendezvous(5s, ep, *client, config, *clock);
    if (!s) co_return std::nullopt;
    co_return Party{ep, std::move(*s), {}};
}

// Waits for an event of type T and drops events of other types that come before it. The timeout
// covers the whole wait: with 5 s, an unrelated event after 3 s leaves 2 s for the next. The
// result is empty when time runs out or the session yields no event.
template <class T>
asio::awaitable<std::optional<T>> next_of(RvSession& s, Duration timeout = 5s) {
    auto clock = base::real_task_clock();
    const auto end = clock->now() + timeout;
    for (;;) {
        const auto now = clock->now();
        if (now >= end) co_return std::nullopt;
        auto e = co_await next_rv_event(s, std::chrono::duration_cast<Duration>(end - now), *clock);
        if (!e) co_return std::nullopt;
        if (auto* t = std::get_if<T>(&*e)) co_return *t;
    }
}

// The answer to one lookup: true for a Peer.
asio::awaitable<std::optional<bool>> look_up(RvSession& s, const std::string& number) {
    // The result has three states: true when the server named the host, false when it refused the
    // lookup, and empty when sending failed or no event came.
    const RvRequest r = Lookup{kRvProtocolVersion, number};
    if (!co_await send_rv_request(s, r)) co_return std::nullopt;
    auto clock = base::real_task_clock();
    for (;;) {
        // The 5 s run anew for each event, so unrelated events lengthen this wait, unlike the
        // single deadline in next_of.
        auto e = co_await next_rv_event(s, 5s, *clock);
        if (!e) co_return std::nullopt;
        if (std::holds_alternative<Peer>(*e)) co_return true;
        if (std::holds_alternative<LookupFailed>(*e)) co_return false;
    }
}

// Port 0 leaves the port to the system. The result is null when the address cannot be bound.
net::quic::EndpointPtr endpoint_on(asio::io_context& io, const std::string& address) {
    auto ep = net::quic::Endpoint::bind(io.get_executor(), {make_address(address), 0});
    return ep ? *ep : nullptr;
}

// `count` hosts registered, from addresses of networks of their own (127.N.0.1, 1,000 each) as
// many sites' hosts would be; `parallel` handshakes at a time per address.
std::vector<Party> register_hosts(ClientThread& t, const RendezvousConfig& config, std::size_t count) {
    std::vector<Party> hosts;
    std::mutex mutex;
    // Counts the workers still running. Their coroutines hold references to this function's
    // locals, so it may not return before the count is back at 0.
    std::atomic<std::size_t> running{0};
    const std::size_t per_address = 1000, parallel = 8;
    for (std::size_t a = 0; a * per_address < count; ++a) {
        auto ep = endpoint_on(t.io, "127." + std::to_string(a + 1) + ".0.1");
        const std::size_t here = std::min(per_address, count - a * per_address);
        for (std::size_t w = 0; w < parallel; ++w) {
            // Raised before the worker is spawned, so the loop below cannot see 0 while a worker
            // is still waiting to start.
            ++running;
            t.spawn([&, ep, here, w]() -> asio::awaitable<void> {
                // Each worker takes every eighth index, starting at its own number: worker 3 takes
                // 3, 11, 19 and so on. For 1,000 hosts that makes 125 each, with no shared queue.
                for (std::size_t i = w; i < here; i += parallel) {
                    auto p = co_await connect_as(config, ep);
                    // A host that cannot connect or register is left out and not tried again, so
                    // the result may be shorter than count. The caller reports both numbers.
                    if (!p) continue;
                    const RvRequest r = Register{kRvProtocolVersion, {}};
                    if (!co_await send_rv_request(*p->session, r)) continue;
                    auto reg = co_await next_of<Registered>(*p->session);
                    if (!reg) continue;
                    // The server assigns the number in its answer; the lookups of the later
                    // measurements use it.
                    p->number = reg->device_id;
                    std::lock_guard lock(mutex);
                    hosts.push_back(std::move(*p));
                }
                // The last thing the worker does with the caller's locals, which may be gone as
                // soon as the count reaches 0.
                --running;
            });
        }
    }
    while (running > 0) std::this_thread::sleep_for(20ms);
    return hosts;
}

// A refusal is an answer from the server that names no host. A failure is a lookup without an
// answer, or one that a viewer without a connection could not make.
struct Latency {
    double p50_ms = 0, p99_ms = 0;
    std::size_t answered = 0, refused = 0, failed = 0;
};

// 20 viewers of one address, each finding 10 hosts of its own (within every per-key share).
Latency lookup_latency(ClientThread& t, const RendezvousConfig& config, const std::vector<Party>& hosts, const std::string& from) {
    std::vector<double> ms;
    Latency l;
    std::atomic<bool> done{false};
    t.spawn([&]() -> asio::awaitable<void> {
        auto ep = endpoint_on(t.io, from);
        for (std::size_t v = 0; v < 20 && ep; ++v) {
            auto viewer = co_await connect_as(config, ep);
            if (!viewer) {
                // A viewer that could not connect counts as its ten lookups failed, so the three
                // counts add up to 200 whenever the endpoint could be bound.
                l.failed += 10;
                continue;
            }
            for (std::size_t i = 0; i < 10; ++i) {
                const auto t0 = Clock::now();
                // Viewer 3 with i = 4 asks for host 34, and the index wraps when there are fewer
                // than 200 hosts. The list must not be empty, which figures_for checks beforehand.
                auto r = co_await look_up(*viewer->session, hosts[(v * 10 + i) % hosts.size()].number);
                // Refused and unanswered lookups are timed as well, so a lookup that waits out its
                // 5 s shows in the percentiles.
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!r) ++l.failed;
                else (*r ? l.answered : l.refused)++;
            }
        }
        done = true;
    });
    while (!done) std::this_thread::sleep_for(10ms);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        // With 200 samples the median is element 100 and the 99th percentile element 198 of the
        // sorted times, so just one slower sample lies beyond it.
        l.p50_ms = ms[ms.size() / 2];
        l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return l;
}

// Datagrams no connection owns (short-header packets with random connection IDs), `per_second`
// of them for `span`, from `from`.
std::size_t unknown_datagrams(const std::string& from, std::uint16_t port, double per_second, Clock::duration span,
                              const std::atomic<bool>* stop = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const asio::ip::udp::endpoint local(make_address(from), 0), to(make_address("127.0.0.1"), port);
    (void)::bind(fd, local.data(), static_cast<socklen_t>(local.size()));
    std::vector<std::uint8_t> d(1200);
    std::size_t sent = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < span && !(stop && stop->load())) {
        randombytes_buf(d.data(), d.size());
        // Clears the top bit and sets the next, the mark of a QUIC short-header packet, and leaves
        // the other six bits random: 0xC5 becomes 0x45. With the random bytes after it, the
        // connection ID should match no connection.
        d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x3f));
        if (::sendto(fd, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size())) > 0) ++sent;
        // The pace follows the count since the start: at 10,000 a second, datagram 5,000 is
        // followed by a wait until 0.5 s. A sender that falls behind catches up instead of
        // lowering the rate.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(sent) / per_second)));
    }
    ::close(fd);
    return sent;
}

// Server CPU per unknown datagram: a burst's CPU less the same time idle.
double cpu_per_unknown_us(const ServerChild& s) {
    // The idle span comes first, as the measure of what the server spends with no datagrams from
    // here.
    const auto idle0 = s.cpu_seconds();
    std::this_thread::sleep_for(2s);
    const auto idle = s.cpu_seconds() - idle0;
    const auto busy0 = s.cpu_seconds();
    const auto sent = unknown_datagrams("127.0.70.1", s.port(), 10'000, 2s);
    // Lets the server work off datagrams still queued, so their cost falls inside the busy span.
    std::this_thread::sleep_for(100ms);
    const auto busy = s.cpu_seconds() - busy0;
    // The busy span lasts 2.1 s against 2 s idle, so the idle cost is scaled to match. With 0.02 s
    // idle, 0.521 s busy and 20,000 sent, 0.5 s remain, or 25 us each. The bounds keep clock-tick
    // rounding from giving a negative cost and avoid a division by zero.
    return std::max(0.0, busy - idle * 2.1 / 2.0) / static_cast<double>(std::max<std::size_t>(1, sent)) * 1e6;
}

// A real host registering from `host_from` (through `via` when given) and a real viewer from
// `viewer_from` finding it: the time each took, or nothing when it did not come to pass.
struct Served {
    // Empty means it did not happen. found_ms can only be set when registered_ms is, because the
    // viewer needs the number that registration returns.
    std::optional<double> registered_ms, found_ms;
    std::string text() const {
        char out[128];
        // Drops the fraction of a millisecond and prints NOT for a step that did not happen.
        auto ms = [](const std::optional<double>& m) { return m ? std::to_string(static_cast<long>(*m)) + " ms" : std::string("NOT"); };
        std::snprintf(out, sizeof out, "a real host registered: %s, a real viewer found it: %s", ms(registered_ms).c_str(),
                      ms(found_ms).c_str());
        return out;
    }
};

Served served_during(ClientThread& t, const RendezvousConfig& config, const std::string& host_from, const std::string& viewer_from,
                     std::optional<asio::ip::udp::endpoint> via = std::nullopt) {
    Served s;
    std::atomic<bool> done{false};
    t.spawn([&]() -> asio::awaitable<void> {
        const auto t0 = Clock::now();
        auto hep = endpoint_on(t.io, host_from);
        auto vep = endpoint_on(t.io, viewer_from);
        // Declared outside the steps below so that the host's connection stays open while the
        // viewer looks it up.
        std::optional<Party> host;
        // Only the host goes through via. The viewer connects to the server directly, so a far
        // path lengthens the registration figure alone.
        if (hep) host = co_await connect_as(config, hep, via);
        std::optional<Registered> reg;
        if (host) {
            const RvRequest r = Register{kRvProtocolVersion, {}};
            if (co_await send_rv_request(*host->session, r)) reg = co_await next_of<Registered>(*host->session);
        }
        if (reg) {
            s.registered_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // The viewer's time starts afresh here and takes in its own connection as well as the
            // lookup.
            const auto t1 = Clock::now();
            std::optional<Party> viewer;
            if (vep) viewer = co_await connect_as(config, vep);
            std::optional<bool> found;
            if (viewer) found = co_await look_up(*viewer->session, reg->device_id);
            // A refused lookup leaves the time empty, just like one without an answer.
            if (found && *found) s.found_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        }
        done = true;
    });
    while (!done) std::this_thread::sleep_for(10ms);
    return s;
}

// One attack: started, then stopped when the latency has been measured under it. A real host
// registers from `host_from` (through a path a second's round trip long when `far`) and a real
// viewer finds it from `viewer_from` (when given, else an address of 127.0.99.0/24 of its own),
// `tries` times one after another.
struct Attack {
    const char* name;
    // Has to start the load and return at once, since the measuring follows on the same thread.
    // Blocking senders go on the ClientThread's senders, coroutines on its context. The references
    // stay valid until that ClientThread is gone.
    std::function<void(const RendezvousConfig&, const std::vector<Party>&, std::atomic<bool>&, ClientThread&)> run;
    std::string host_from = "127.0.95.1";
    bool far = false;
    std::string viewer_from = "";
    int tries = 1;
};

// The a-th of 600 addresses, each of a /24 of its own: 127.100.0.1 to 127.102.199.1.
std::string of_600_networks(int a) { return "127." + std::to_string(100 + a / 200) + "." + std::to_string(a % 200) + ".1"; }

// Repeats `body` until `stop`, one party per address of `addresses`, all on `t`.
void each_address_until(ClientThread& t, const std::vector<std::string>& addresses, std::atomic<bool>& stop,
                        std::function<asio::awaitable<void>(net::quic::EndpointPtr)> body) {
    // An address that cannot be bound is passed over, and the others still run.
    for (const auto& a : addresses) {
        auto ep = endpoint_on(t.io, a);
        if (!ep) continue;
        // Each coroutine keeps its own copy of body, because a running call uses the captures
        // stored in it after this function has returned. The stop flag is looked at only between
        // two calls, so a long body has to watch it itself or be cut off with its context.
        t.spawn([&stop, ep, body]() -> asio::awaitable<void> {
            while (!stop) co_await body(ep);
        });
    }
}

std::vector<std::string> addresses(const std::string& prefix, int first, int count, const std::string& suffix = "") {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) out.push_back(prefix + std::to_string(i) + suffix);
    return out;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    // The timer uses the coroutine's own executor, so the other clients on that thread go on while
    // this one waits.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

struct HeldOpen {
    std::size_t attempts = 0, retries = 0, rounds = 0;
};

// The attack that once locked everyone out: 40 addresses, each of a network of its own, with 16
// attempts each that answer the Retry and then go silent, all renewed every 8 s, until `stop`.
// Real clients (one endpoint per address) through a path that passes them the Retry only.
// `address(a)` gives the a-th address; the attempts are renewed every `renewal`.
HeldOpen hold_handshakes_open(const RendezvousConfig& c, const std::atomic<bool>& stop, int kAddresses = 40, int kPerAddress = 16,
                              Clock::duration kRenewal = 8s,
                              std::function<std::string(int)> address = [](int a) { return "127.0." + std::to_string(100 + a) + ".1"; }) {
    // Runs an io_context of its own on the calling thread and returns only after stop is set, so
    // callers give it a thread. If no client can be made, it returns zeros at once.
    HeldOpen figures;
    asio::io_context io;
    auto client = make_rendezvous_client(identity::DeviceIdentity::generate(), c.fingerprint);
    if (!client) return figures;
    const asio::ip::udp::endpoint server(make_address("127.0.0.1"), port_of(c));
    std::vector<std::unique_ptr<ryn::testing::RetryOnlyPath>> paths;
    std::vector<net::quic::EndpointPtr> endpoints;
    for (int a = 0; a < kAddresses; ++a) {
        paths.push_back(std::make_unique<ryn::testing::RetryOnlyPath>(server, make_address(address(a))));
        if (auto ep = endpoint_on(io, "127.0.0.1")) endpoints.push_back(ep);
    }
    auto attack = [&]() -> asio::awaitable<void> {
        while (!stop) {
            // Keeps the round's connections alive until the renewal. The defaults make 40 x 16 =
            // 640 attempts a round, more than the 512 handshakes the report gives as the server's
            // limit.
            std::vector<net::quic::ConnectionPtr> round;
            for (std::size_t a = 0; a < endpoints.size(); ++a) {
                for (int i = 0; i < kPerAddress; ++i) {
                    if (auto conn = endpoints[a]->connect(paths[a]->address(), client->config, "ryn-rv")) round.push_back(*conn);
                }
            }
            // Counts only the attempts that connect accepted, so it can fall below addresses times
            // attempts per address.
            figures.attempts += round.size();
            ++figures.rounds;
            const auto until = Clock::now() + kRenewal;
            while (!stop && Clock::now() < until) co_await pause(std::min<std::chrono::milliseconds>(100ms, std::chrono::duration_cast<std::chrono::milliseconds>(kRenewal)));
            for (auto& conn : round) conn->close(0, "");  // (its closing goes no further than the path)
        }
        // The endpoints are drained before they are dropped, so that the closes made just above
        // are dealt with first. Once the endpoints are gone the context runs out of work and
        // io.run() returns.
        for (auto& ep : endpoints) co_await ep->wait_idle();
        endpoints.clear();  // their sockets' reads end with them, and with those the io_context's work
    };
    // The coroutine reads its captures through the attack closure, so that closure has to outlive
    // it. It does, because io.run() below returns before the closure goes out of scope.
    asio::co_spawn(io, attack(), report_fault);
    io.run();
    for (const auto& p : paths) figures.retries += p->retries();
    return figures;
}

// Each entry gives a name for the report, the function that starts the load and, where they differ
// from the defaults, the real host's address, its distance, the viewer's address and the number of
// tries. The order matters: figures_for derives client addresses from an entry's position.
const std::vector<Attack>& attacks() {
    static const std::vector<Attack> list = {
        {"handshakes held open (40 addresses x 16 attempts that answer the Retry and go silent, renewed every 8 s)",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             t.senders.emplace_back([&c, &stop] { (void)hold_handshakes_open(c, stop); });
         }},
        {"forged Initials from 80 addresses of the host's /24, 20 a second, never answering",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             const auto port = port_of(c);
             t.senders.emplace_back([&stop, port] {
                 for (int i = 0; !stop; ++i) {
                     const auto one = ryn::testing::fresh_initials(1, {identity::trust::kRendezvousAlpn});
                     (void)ryn::testing::flood_initials({make_address("127.0.96." + std::to_string(1 + i % 80)), 0},
                                                     {make_address("127.0.0.1"), port}, one, 1000.0, 0ms);
                     std::this_thread::sleep_for(50ms);
                 }
             });
         },
         "127.0.96.200"},
        {"four addresses of the host's /24 holding 16 attempts each that answer the Retry and go silent, renewed every 8 s",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             t.senders.emplace_back([&c, &stop] {
                 (void)hold_handshakes_open(c, stop, 4, 16, 8s, [](int a) { return "127.0.97." + std::to_string(1 + a); });
             });
         },
         "127.0.97.200"},
        {"40 addresses of 10 /24s renewing 16 silent attempts each every second (about 600 a second); the host 1 s round trip away",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             t.senders.emplace_back([&c, &stop] {
                 (void)hold_handshakes_open(c, stop, 40, 16, 1s,
                                            [](int a) { return "127.0." + std::to_string(110 + a / 4) + "." + std::to_string(1 + a % 4); });
             });
         },
         "127.0.98.1", true},
        {"600 addresses of 600 /24s renewing one silent attempt each every second (600 a second); the real host 1 s "
         "round trip away, the real clients' /24s below theirs",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             t.senders.emplace_back([&c, &stop] { (void)hold_handshakes_open(c, stop, 600, 1, 1s, of_600_networks); });
         },
         "127.0.94.1", true, "127.0.93.1", 4},
        {"600 addresses of 600 /24s renewing one silent attempt each every second (600 a second); the real host 1 s "
         "round trip away, the real clients' /24s above theirs",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             t.senders.emplace_back([&c, &stop] { (void)hold_handshakes_open(c, stop, 600, 1, 1s, of_600_networks); });
         },
         "127.250.96.1", true, "127.250.97.1", 4},
        {"strangers spending the hosts' introductions (2 addresses)",
         [](const RendezvousConfig& c, const std::vector<Party>& hosts, std::atomic<bool>& stop, ClientThread& t) {
             // Each pass connects under a new identity and makes 200 lookups spread over the
             // hosts, whatever the answers. After that the same address begins again with another
             // new identity.
             each_address_until(t, addresses("127.0.40.", 1, 2), stop, [&c, &hosts](net::quic::EndpointPtr ep) -> asio::awaitable<void> {
                 auto p = co_await connect_as(c, ep);
                 if (!p) co_return;
                 for (std::size_t i = 0; i < 200; ++i) (void)co_await look_up(*p->session, hosts[i % hosts.size()].number);
             });
         }},
        {"relay grants asked every 100 ms and never primed (16 addresses)",
         [](const RendezvousConfig& c, const std::vector<Party>& hosts, std::atomic<bool>& stop, ClientThread& t) {
             each_address_until(t, addresses("127.0.", 50, 16, ".1"), stop, [&c, &hosts, &stop](net::quic::EndpointPtr ep) -> asio::awaitable<void> {
                 auto p = co_await connect_as(c, ep);
                 if (!p) co_return;
                 // The flag is checked at each step because one pass takes 3 s or more: 30 steps
                 // with a 100 ms pause each, plus up to 1 s of waiting for a Peer.
                 for (std::size_t i = 0; i < 30 && !stop; ++i) {
                     const RvRequest r = Lookup{kRvProtocolVersion, hosts[i % hosts.size()].number};
                     if (!co_await send_rv_request(*p->session, r)) co_return;
                     auto peer = co_await next_of<Peer>(*p->session, 1s);
                     if (peer) {
                         // The session_id from the Peer answer ties the relay request to that
                         // lookup. The loop then moves on and sends nothing to the relay it asked
                         // for.
                         const RvRequest relay = RelayRequest{peer->session_id};
                         (void)co_await send_rv_request(*p->session, relay);
                     }
                     co_await pause(100ms);
                 }
             });
         }},
        {"lookups from 100 addresses of one network",
         [](const RendezvousConfig& c, const std::vector<Party>& hosts, std::atomic<bool>& stop, ClientThread& t) {
             each_address_until(t, addresses("127.0.60.", 1, 100), stop, [&c, &hosts](net::quic::EndpointPtr ep) -> asio::awaitable<void> {
                 auto p = co_await connect_as(c, ep);
                 if (!p) co_return;
                 // Steps through the hosts seven at a time, so i = 3 asks for host 21, and wraps
                 // at the end of the list.
                 for (std::size_t i = 0; i < 100; ++i) (void)co_await look_up(*p->session, hosts[(i * 7) % hosts.size()].number);
             });
         }},
        {"registrations with too many addresses, again and again on one connection",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             each_address_until(t, {"127.0.65.1"}, stop, [&c](net::quic::EndpointPtr ep) -> asio::awaitable<void> {
                 auto p = co_await connect_as(c, ep);
                 if (!p) co_return;
                 std::vector<SocketAddress> many;
                 for (int i = 1; i <= 20; ++i) many.emplace_back(make_address("10.0.0." + std::to_string(i)), 47624);
                 const RvRequest again = Register{kRvProtocolVersion, many};
                 for (int i = 0; i < 5000; ++i) {
                     // Waits for the answer before sending again, so the server's reply time sets
                     // the pace. A failed send or 1 s without an answer ends this connection, and
                     // the next pass opens another.
                     if (!co_await send_rv_request(*p->session, again)) co_return;
                     if (!co_await next_of<Registered>(*p->session, 1s)) co_return;
                 }
             });
         }},
        {"unknown datagrams, 20,000 a second",
         [](const RendezvousConfig& c, const std::vector<Party>&, std::atomic<bool>& stop, ClientThread& t) {
             const auto port = port_of(c);
             // The hour is only an upper limit; the stop flag ends the sending as soon as the
             // figures are taken.
             t.senders.emplace_back([&stop, port] { (void)unknown_datagrams("127.0.70.2", port, 20'000, 1h, &stop); });
         }},
    };
    return list;
}

void figures_for(const char* self, std::size_t count) {
    ServerChild s;
    if (!s.start(self)) {
        std::printf("rendezvous server: the server process did not start\n");
        return;
    }
    std::this_thread::sleep_for(300ms);
    // Memory with no clients, read after a short pause for the start to settle. The growth per
    // connection is measured from here.
    const double rss0 = s.rss_mb();
    // Has to be taken before the first host registers, since it is the figure that the one with
    // many connections is held against.
    const double cpu_none = cpu_per_unknown_us(s);
    ClientThread clients;
    const auto t0 = Clock::now();
    auto hosts = register_hosts(clients, s.config, count);
    const double reg_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(500ms);
    const double rss1 = s.rss_mb();
    // Growth from 10 MB to 60 MB with 1,000 hosts prints as 51.2 KB each. It is the whole
    // process's growth shared out, and it divides by the hosts that did register, not by the
    // number asked for.
    std::printf("rendezvous server, %zu registered connections (%zu asked, %.1f s): memory %.1f MB -> %.1f MB, %.1f KB per "
                "connection (load %s)\n",
                hosts.size(), count, reg_s, rss0, rss1, (rss1 - rss0) * 1024.0 / static_cast<double>(std::max<std::size_t>(1, hosts.size())),
                ryn::bench::machine_load().c_str());
    if (hosts.empty()) return;  // (nothing for the client thread to end)
    const double cpu_many = cpu_per_unknown_us(s);
    std::printf("rendezvous server, %zu registered connections: CPU per unknown datagram %.2f us, with none %.2f us "
                "(goal: within 2x) (load %s)\n",
                hosts.size(), cpu_many, cpu_none, ryn::bench::machine_load().c_str());
    // The baseline printed beside each attack's latency, taken by the same function under no load.
    const auto quiet = lookup_latency(clients, s.config, hosts, "127.0.80.1");
    std::printf("rendezvous server, %zu registered connections: lookup latency with no attack p50 %.2f ms p99 %.2f ms "
                "(%zu answered, %zu refused, %zu failed) (load %s)\n",
                hosts.size(), quiet.p50_ms, quiet.p99_ms, quiet.answered, quiet.refused, quiet.failed, ryn::bench::machine_load().c_str());
    int n = 0;
    for (const auto& attack : attacks()) {
        ++n;
        // Declared before attackers and so destroyed after it: the senders and coroutines there
        // hold references to this flag until the ClientThread has ended.
        std::atomic<bool> stop{false};
        // A thread apart from the one the real clients use, so a busy load does not delay the
        // latencies measured on clients.
        ClientThread attackers;
        const double cpu0 = s.cpu_seconds();
        const auto at0 = Clock::now();
        attack.run(s.config, hosts, stop, attackers);
        // A head start, so the measurements meet the load already at work and not its first
        // moments.
        std::this_thread::sleep_for(2s);
        std::unique_ptr<ryn::testing::DelayPath> far;
        // A delay of 500 ms each way makes the one second's round trip. The path is given
        // host_from, the address the real host is meant to come from.
        if (attack.far)
            far = std::make_unique<ryn::testing::DelayPath>(asio::ip::udp::endpoint(make_address("127.0.0.1"), s.port()), 500ms,
                                                           make_address(attack.host_from));
        std::string served_text;
        int served_whole = 0;
        for (int i = 0; i < attack.tries; ++i) {
            const auto served = served_during(clients, s.config, attack.host_from,
                                              attack.viewer_from.empty() ? "127.0.99." + std::to_string(n) : attack.viewer_from,
                                              far ? std::optional(far->address()) : std::nullopt);
            // A try counts only when the host registered and the viewer also found it.
            served_whole += served.registered_ms && served.found_ms ? 1 : 0;
            served_text += (i ? "; " : "") + served.text();
        }
        if (attack.tries > 1)
            served_text = "served " + std::to_string(served_whole) + " of " + std::to_string(attack.tries) + ": " + served_text;
        // A different network for each attack: the third measures from 127.0.183.1. What the
        // server counted against one measurement's address does not carry over to the next.
        const auto l = lookup_latency(clients, s.config, hosts, "127.0." + std::to_string(180 + n) + ".1");
        // CPU time over wall time since just before the load began: 6 s used in 12 s prints 50 %.
        // It includes serving the real clients, and can pass 100 % when several server threads are
        // busy.
        const double cpu_share = (s.cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - at0).count() * 100.0;
        const double rss = s.rss_mb();
        // Set only after latency, CPU and memory have been read, so all three describe the server
        // under load.
        stop = true;
        std::printf("rendezvous server, %zu registered connections, under %s: %s%s; server CPU %.0f %% of a core, memory "
                    "%.1f MB; lookup latency p50 %.2f ms p99 %.2f ms, with no attack p50 %.2f ms p99 %.2f ms (%zu answered, "
                    "%zu refused, %zu failed) (load %s)\n",
                    hosts.size(), attack.name, served_text.c_str(), attack.far ? " (1 s round trip)" : "", cpu_share, rss,
                    l.p50_ms, l.p99_ms, quiet.p50_ms, quiet.p99_ms, l.answered, l.refused, l.failed,
                    ryn::bench::machine_load().c_str());
        std::this_thread::sleep_for(300ms);  // the attack's threads see `stop`
    }
    // The sessions go on the thread that runs them.
    std::atomic<bool> gone{false};
    // Waiting for gone keeps hosts and the flag itself alive until the posted handler has used
    // them.
    asio::post(clients.io, [&] {
        hosts.clear();
        gone = true;
    });
    while (!gone) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    const double rss_left = s.rss_mb();
    std::this_thread::sleep_for(10s);  // the server hands memory back a few seconds after connections end
    const auto after = s.counters();
    std::printf("rendezvous server: after every client of the %zu left, memory %.1f MB after 1 s, %.1f MB after 11 s; the "
                "longest hand-back of spare memory took %.1f ms on its own thread (the serving thread's would have waited "
                "that long) (load %s)\n",
                count, rss_left, s.rss_mb(), after.longest_return_ms, ryn::bench::machine_load().c_str());
}

// A new host's tries to register, one a `spacing` apart, each on a connection (and a socket) of
// its own: the time each took to be registered, or none when it was not.
std::vector<std::optional<double>> registration_tries(ClientThread& t, const RendezvousConfig& config, int tries,
                                                      Clock::duration spacing) {
    // One slot for each try, empty from the start, so a try that fails at any step simply leaves
    // its slot empty.
    std::vector<std::optional<double>> ms(static_cast<std::size_t>(tries));
    const auto start = Clock::now();
    for (int i = 0; i < tries; ++i) {
        // Tries are due at fixed times from the start: with 2.5 s spacing, try 3 at 7.5 s. They
        // never overlap, so one that outlasts its spacing makes the next begin late, and later
        // ones return to the schedule when they can.
        std::this_thread::sleep_until(start + i * spacing);
        std::atomic<bool> done{false};
        t.spawn([&, i]() -> asio::awaitable<void> {
            const auto t0 = Clock::now();
            // The same address each time with a new socket and a new identity: to the server, a
            // series of new devices from one place.
            if (auto ep = endpoint_on(t.io, "127.0.90.1")) {
                if (auto p = co_await connect_as(config, ep)) {
                    const RvRequest r = Register{kRvProtocolVersion, {}};
                    if (co_await send_rv_request(*p->session, r) && co_await next_of<Registered>(*p->session)) {
                        ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    }
                }
            }
            done = true;
        });
        while (!done) std::this_thread::sleep_for(5ms);
    }
    return ms;
}

std::string tries_text(const std::vector<std::optional<double>>& ms) {
    std::size_t within = 0;
    std::string times;
    for (const auto& m : ms) {
        // A success slower than 2 s is printed but not counted. Times of 12, none and 2500 give "1
        // of 3 within 2 s (ms: 12 - 2500)".
        if (m && *m <= 2000.0) ++within;
        char one[32];
        if (m) std::snprintf(one, sizeof one, " %.0f", *m);
        else std::snprintf(one, sizeof one, " -");
        times += one;
    }
    return std::to_string(within) + " of " + std::to_string(ms.size()) + " within 2 s (ms:" + times + ")";
}

// The attack that once locked everyone out, against the server with its shipped limits: whether
// a new host still registers while it runs, and whether the server's memory comes back after.
void held_handshake_figures(const char* self) {
    ServerChild s;
    if (!s.start(self)) {
        std::printf("rendezvous server: the server process did not start\n");
        return;
    }
    ClientThread clients;
    std::this_thread::sleep_for(300ms);
    // The baseline with the same ten tries as under attack, only closer together because nothing
    // has to be waited for.
    const auto quiet = registration_tries(clients, s.config, 10, 200ms);
    std::this_thread::sleep_for(500ms);
    const double rss_quiet = s.rss_mb();
    std::printf("rendezvous server, no attack: a new host registered %s; memory %.1f MB (load %s)\n",
                tries_text(quiet).c_str(), rss_quiet, ryn::bench::machine_load().c_str());

    std::atomic<bool> stop{false};
    // Written once by the thread below when its loop ends. It may be read only after that thread
    // is joined, and the same holds for the two peaks the sampler keeps.
    HeldOpen held;
    std::thread attacker([&] { held = hold_handshakes_open(s.config, stop); });
    double rss_peak = 0;
    std::size_t handshakes_peak = 0;
    std::atomic<bool> sampling{true};
    // Looks every 250 ms, so a shorter peak can be missed. While it runs, this thread alone may
    // call counters(), as the answers are matched by order.
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak, s.rss_mb());
            handshakes_peak = std::max(handshakes_peak, s.counters().handshakes);
            std::this_thread::sleep_for(250ms);
        }
    });
    std::this_thread::sleep_for(1s);
    // Ten tries 2.5 s apart meet every part of the 8 s cycle: just after a renewal, while the
    // attempts hold their places, and after the server let them go.
    const auto attacked = registration_tries(clients, s.config, 10, 2500ms);
    // Counts from the server's start, so it includes the quiet tries. That is why the report calls
    // it the time so far.
    const double cpu_s = s.cpu_seconds();
    const auto load = ryn::bench::machine_load();
    stop = true;
    // The load ends first and the sampler after it, so the peaks also cover the closing of the
    // last round.
    attacker.join();
    sampling = false;
    sampler.join();
    // Read only once the sampler is joined, because both use the same pipe to the server.
    const auto during = s.counters();
    std::printf("rendezvous server, handshakes held open (40 addresses, each of a network of its own, x 16 attempts that "
                "answer the Retry and go silent, renewed every 8 s; %zu attempts in %zu rounds, %zu Retries answered; the "
                "server had up to %zu handshakes in flight of its 512, closed %zu stalled ones to make room, refused %zu): "
                "a new host registered %s (goal: at least 9 of 10), with no attack %s; server CPU %.1f s so far (load %s)\n",
                held.attempts, held.rounds, held.retries, handshakes_peak, during.evicted, during.refused,
                tries_text(attacked).c_str(), tries_text(quiet).c_str(), cpu_s, load.c_str());

    // Memory after the attack ends: back when within 10 % (and at least 2 MB) of the figure
    // with no attack.
    const double back_at = rss_quiet + std::max(2.0, rss_quiet * 0.1);
    const auto ended = Clock::now();
    std::optional<double> back_after;
    std::string samples;
    // One reading a second at fixed times for 30 s; every fifth goes into the printed list.
    for (int second = 1; second <= 30; ++second) {
        std::this_thread::sleep_until(ended + std::chrono::seconds(second));
        const double rss = s.rss_mb();
        // Keeps the first second at which memory was back within the limit. A later rise does not
        // clear it, though it may show in the printed samples.
        if (!back_after && rss <= back_at) back_after = second;
        if (second % 5 == 0) {
            char one[48];
            std::snprintf(one, sizeof one, "%s%d s %.1f MB", samples.empty() ? "" : ", ", second, rss);
            samples += one;
        }
    }
    char back[64];
    if (back_after) std::snprintf(back, sizeof back, "back within %.1f MB after %.0f s", back_at, *back_after);
    else std::snprintf(back, sizeof back, "not back within %.1f MB", back_at);
    std::printf("rendezvous server, handshakes held open: memory with no attack %.1f MB, at most %.1f MB during the "
                "attack, after it ended %s; %s (goal: within 30 s); memory handed back %zu times (load %s)\n",
                rss_quiet, rss_peak, samples.c_str(), back, s.counters().memory_returns, ryn::bench::machine_load().c_str());
}

}  // namespace

// The child's side of ServerChild. Standard output carries the lines the parent parses, so nothing
// else may be printed there. If the server cannot start, it returns 1 before the first line, and
// the parent's start fails.
int serve() {
    asio::io_context io;
    rendezvous::server::ServerOptions options;
    options.listen = {make_address("127.0.0.1"), 0};
    options.log = [](const std::string&) {};
    // A new key for each child, which is why the fingerprint has to travel in the first line.
    const auto key = identity::DeviceIdentity::generate();
    auto rv = rendezvous::server::RendezvousServer::start(io.get_executor(), key, options);
    if (!rv) return 1;
    // The flush at the end matters: the parent blocks until it has this line, and standard output
    // to a pipe is otherwise held back.
    std::cout << (*rv)->local_address().port() << " " << identity::encode_hex_lower((*rv)->fingerprint()) << std::endl;
    // Each byte read asks for the server's counters, a line of figures (ServerChild::counters).
    std::thread reader([&io, server = *rv] {
        // The read blocks, so it has a thread of its own and never holds up the server's context.
        char c;
        while (::read(0, &c, 1) == 1) {
            // The counters are read and printed on the server's own thread. That avoids a race
            // with its work and keeps each answer whole and in the order of the requests.
            asio::post(io, [server] {
                const auto n = server->counters();
                std::cout << n.handshakes << " " << n.evicted_handshakes << " " << n.refused_handshakes << " "
                          << n.retries << " " << n.memory_returns << " "
                          << static_cast<double>(n.longest_memory_return.count()) / 1000.0 << std::endl;
            });
        }
        // Reached when standard input closes or fails, as when the parent has gone. That ends
        // io.run() below, so the child does not outlive its use.
        io.stop();
    });
    io.run();
    reader.join();
    return 0;
}

int attack_figures(const char* self, const std::vector<std::size_t>& counts) {
    // The loads use many loopback addresses and heavy traffic, so they run inside the private
    // network. When it cannot be set up, the reason comes back and is printed in place of the
    // figures.
    auto why = ryn::testing::in_private_network([&] {
        held_handshake_figures(self);
        for (auto count : counts) figures_for(self, count);
    });
    if (why) std::printf("rendezvous server: no private network (%s): no figures under attack\n", why->c_str());
    // Reports figures and does not judge them: a missed goal, a child that did not start or a
    // missing private network still returns 0.
    return 0;
}

}  // namespace ryn::bench::rendezvous_server
