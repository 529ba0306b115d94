// Rendezvous figures on 127.0.0.1, everything in one process:
//  1. from the connect command to the first decoded picture, by device number straight to the
//     host and by device number through the relay (a shut filter in front of the host, so the
//     direct attempt runs out first), beside connect by address, in the same run and interleaved;
//  2. the relay alone: the latency it adds to one datagram (a ping-pong through it beside the same
//     ping-pong straight between the two sockets) and the session-sized datagrams it forwards per
//     second, beside the same stream sent straight.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/viewer_commands.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "net/datagram/joined_datagrams.hpp"
#include "rendezvous/punching.hpp"
#include "rendezvous/server/relay.hpp"
#include "testing/h264_decoder.hpp"
#include "testing/punch_gate.hpp"
#include "testing/rendezvous_server.hpp"
#include "testing/scripted_host.hpp"

using namespace ryn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAccessCode = "123456";
// A full QUIC datagram of a session.
constexpr std::size_t kDatagram = 1200;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

template <class P>
asio::awaitable<bool> eventually(P pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) co_return true;
        co_await sleep_for(10ms);
    }
    co_return pred();
}

class Consent final : public host::ConsentHandler {
public:
    host::ConsentReceiver request(const host::ConsentQuery& q) override {
        auto rx = slot_.open(q.request_id);
        slot_.answer(q.request_id, 0);
        return rx;
    }
    void closed(std::uint64_t id, host::ConsentOutcome) override { slot_.clear(id); }

private:
    host::PendingConsentSlot slot_;
};

enum class Route { by_address, by_number_direct, by_number_relay };

struct Run {
    std::optional<double> ms;  // none: the attempt failed
    std::string route;         // as the viewer reported it
};

// ---- 1. connect to the first decoded picture ------------------------------------------------

int connect_figures(int rounds) {
    capture::CaptureConfig cc;
    cc.source = capture::TestPatternSource{1920, 1080};
    cc.fps = 30;
    cc.hardware_encoder = false;
    auto cap = capture::start_capture(cc);
    if (!cap) {
        std::printf("rendezvous: capture did not start\n");
        return 1;
    }
    auto server_options = rendezvous::test::loopback_server_options();
    server_options.max_relays_per_host = static_cast<std::size_t>(rounds) + 2;  // relay sessions idle out slowly
    rendezvous::test::RendezvousServerThread rv(server_options);

    asio::io_context io;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    const auto host_key = identity::DeviceIdentity::from_seed(seed);
    const auto fingerprint = identity::PeerIdentity::from_public_key(host_key.public_key()).fingerprint_hex;
    const auto number = identity::device_number_of_key(host_key.public_key());
    std::map<Route, std::vector<Run>> runs;
    int rc = 0;

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        host::HostConfig c;
        c.host_name = "ölçüm";
        c.bind_addr = host::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.video = *cap;
        c.input_tx = std::make_shared<host::InputSink>(io.get_executor(), 64);
        c.pin_hash = *identity::make_pin_hash(kAccessCode);
        c.rendezvous = rv.config();
        auto started = co_await host::start_host(std::move(c), host_key, std::make_shared<Consent>());
        if (!started) {
            std::printf("rendezvous: host did not start\n");
            rc = 1;
            co_return;
        }
        auto handle = std::move(*started);
        const bool registered = co_await eventually(
            [&] { return handle->registration->get().kind == rendezvous::RegistrationState::Kind::Registered; }, 10s);
        if (!registered) {
            std::printf("rendezvous: the host did not register\n");
            rc = 1;
            host::stop_host(*handle);
            co_return;
        }
        auto gate = std::make_shared<ryn::test::PunchGate>(io.get_executor(), handle->local_addr,
                                                           ryn::test::PunchGate::Mode::shut);
        gate->start();
        const std::string address = "127.0.0.1:" + std::to_string(handle->local_addr.port());

        for (int round = 0; round < rounds && rc == 0; ++round) {
            for (Route route : {Route::by_address, Route::by_number_direct, Route::by_number_relay}) {
                // Lookups name the shut filter as the host's only address for the relay runs.
                rv.server().set_reported_host_address(route == Route::by_number_relay
                                                          ? std::optional<rendezvous::SocketAddress>(gate->address())
                                                          : std::nullopt);
                // A viewer of its own each time, so no last known address shortens the way.
                viewer::test::FakeViewerHost vh(io.get_executor(), identity::DeviceIdentity::generate());
                vh.rendezvous = {rendezvous::RendezvousSetting::Kind::Configured, rv.config()};
                viewer::ViewerState state(vh);
                Run run;
                const auto t0 = Clock::now();
                auto attempt = app::viewer_connect(
                    state, route == Route::by_address ? address : number,
                    protect::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(kAccessCode.data()), kAccessCode.size())),
                    fingerprint);
                auto ok = co_await std::move(attempt);
                if (ok) {
                    const auto info = nlohmann::json::parse(*ok, nullptr, false);
                    if (info.is_object()) run.route = info.value("route", "");
                    capture::testing::H264Decoder decoder;
                    while (!run.ms && Clock::now() - t0 < 20s) {
                        auto session = state.current_session();
                        if (!session) break;
                        for (const auto& f : session->frames->take_up_to(64)) {
                            if (!run.ms && !decoder.decode(*f.data).empty()) run.ms = ms_since(t0);
                        }
                        if (!run.ms) co_await sleep_for(200us);
                    }
                } else {
                    std::printf("rendezvous: a connect failed: %s %s\n", ok.error().kind.c_str(), ok.error().message.c_str());
                }
                viewer::close_active_viewer(state);
                co_await state.shutdown();
                runs[route].push_back(run);
                // The host ends the session before the next viewer comes.
                co_await eventually([&] { return handle->shared->sessions().idle(); }, 5s);
            }
        }
        gate->stop();
        host::stop_host(*handle);
        co_await sleep_for(100ms);
    }, [&](std::exception_ptr e) {
        if (e) rc = 1;
        io.stop();
    });
    io.run();
    (*cap)->stop();

    struct Row {
        Route route;
        const char* name;
        const char* expected_route;
    } rows[] = {
        {Route::by_address, "by address", "direct"},
        {Route::by_number_direct, "by number, direct", "direct"},
        {Route::by_number_relay, "by number, through the relay (after the 5 s direct attempt)", "relay"},
    };
    for (const auto& row : rows) {
        std::vector<double> ms;
        std::size_t failed = 0, other_route = 0;
        for (const auto& r : runs[row.route]) {
            if (!r.ms) {
                ++failed;
                continue;
            }
            if (r.route != row.expected_route) ++other_route;
            ms.push_back(*r.ms);
        }
        std::printf("rendezvous: connect %s -> first decoded picture, 1920x1080, %zu runs (%zu failed, %zu by another "
                    "route): p50 %.1f ms, max %.1f ms\n",
                    row.name, ms.size() + failed, failed, other_route, percentile(ms, 0.5),
                    ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
        if (failed) rc = 1;
    }
    return rc;
}

// ---- 2. the relay alone ---------------------------------------------------------------------

int udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void send_to(int fd, const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Echoes every datagram back to where it came from until `stop`.
void echo(const std::vector<int>& fds, const std::atomic<bool>& stop) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (auto& x : p) {
            if (!(x.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(x.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) ::sendto(x.fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

// One round trip from `fd` to `to` and back; none when the answer does not come.
std::optional<double> round_trip_us(int fd, const sockaddr_in& to, std::vector<std::uint8_t>& datagram, std::uint32_t seq) {
    std::memcpy(datagram.data(), &seq, sizeof seq);
    std::vector<std::uint8_t> in(65536);
    const auto t0 = Clock::now();
    send_to(fd, to, datagram);
    for (;;) {
        const auto n = ::recv(fd, in.data(), in.size(), 0);
        if (n < 0) return std::nullopt;
        std::uint32_t got = 0;
        if (static_cast<std::size_t>(n) >= sizeof got) std::memcpy(&got, in.data(), sizeof got);
        if (got == seq) return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
}

// Sends datagrams from `from` to `to` as fast as the socket takes them for `span`, while `to_fd`
// counts what arrives; returns the bytes that arrived. `joined`: as a session's endpoint sends
// them, up to 54 datagrams of one size handed to the kernel at once (segmentation offload);
// otherwise one datagram each.
std::uint64_t stream(int from, const sockaddr_in& to, int to_fd, std::chrono::milliseconds span, bool joined) {
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> received{0};
    std::thread receiver([&] {
        constexpr std::size_t kBatch = 64;
        std::vector<std::uint8_t> storage(kBatch * 2048);
        mmsghdr msgs[kBatch]{};
        iovec iov[kBatch]{};
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {storage.data() + i * 2048, 2048};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            const int n = ::recvmmsg(to_fd, msgs, kBatch, 0, nullptr);
            if (n <= 0) {
                if (!sending) break;  // the receive timeout passed after the sender ended
                continue;
            }
            std::uint64_t bytes = 0;
            for (int i = 0; i < n; ++i) bytes += msgs[i].msg_len;
            received += bytes;
        }
    });
    constexpr std::size_t kBatch = 32;
    std::vector<std::uint8_t> payload(kDatagram, 0xa5);
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch]{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {payload.data(), payload.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    constexpr std::size_t kJoined = 54;
    std::vector<std::uint8_t> joined_payload(kJoined * kDatagram, 0xa5);
    iovec joined_iov{joined_payload.data(), joined_payload.size()};
    alignas(cmsghdr) char control[datagram::kSendControlSpace];
    msghdr joined_msg{};
    joined_msg.msg_name = const_cast<sockaddr_in*>(&to);
    joined_msg.msg_namelen = sizeof to;
    joined_msg.msg_iov = &joined_iov;
    joined_msg.msg_iovlen = 1;
    datagram::set_joined_size(joined_msg, control, static_cast<std::uint16_t>(kDatagram));
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        if (joined)
            (void)::sendmsg(from, &joined_msg, 0);
        else
            (void)::sendmmsg(from, msgs, kBatch, 0);
    }
    sending = false;
    receiver.join();
    return received.load();
}

int relay_figures() {
    rendezvous::server::RelayOptions options;
    options.bind_ip = asio::ip::make_address("127.0.0.1");
    rendezvous::server::UdpRelay relay(options);
    auto opened = relay.open();
    if (!opened) {
        std::printf("rendezvous: the relay did not open a session\n");
        return 1;
    }
    const auto relay_at = loopback(opened->port);
    const int host_leg = udp_socket(), viewer_leg = udp_socket();
    const int direct_host = udp_socket(), direct_viewer = udp_socket();
    const auto host_prime = rendezvous::relay_datagram(opened->host_token);
    const auto viewer_prime = rendezvous::relay_datagram(opened->viewer_token);
    send_to(host_leg, relay_at, host_prime);
    send_to(viewer_leg, relay_at, viewer_prime);
    for (int i = 0; i < 200 && relay.stats().primes < 2; ++i) std::this_thread::sleep_for(5ms);
    if (relay.stats().primes < 2) {
        std::printf("rendezvous: the relay did not learn its legs\n");
        return 1;
    }

    // Latency: ping-pongs through the relay and straight, interleaved.
    std::atomic<bool> stop{false};
    std::thread echoer([&] { echo({host_leg, direct_host}, stop); });
    const auto direct_at = loopback(port_of(direct_host));
    std::vector<std::uint8_t> datagram(kDatagram, 0x5a);
    std::vector<double> relayed_us, direct_us;
    std::size_t lost = 0;
    for (std::uint32_t i = 1; i <= 20000; ++i) {
        if (auto t = round_trip_us(viewer_leg, relay_at, datagram, i)) relayed_us.push_back(*t);
        else ++lost;
        if (auto t = round_trip_us(direct_viewer, direct_at, datagram, i)) direct_us.push_back(*t);
        else ++lost;
    }
    stop = true;
    echoer.join();
    const double relayed = percentile(relayed_us, 0.5), direct = percentile(direct_us, 0.5);
    std::printf("rendezvous: round trip of a %zu-byte datagram, %zu each (%zu lost): straight p50 %.1f us, p99 %.1f us; "
                "through the relay p50 %.1f us, p99 %.1f us\n",
                kDatagram, relayed_us.size(), lost, direct, percentile(direct_us, 0.99), relayed,
                percentile(relayed_us, 0.99));
    std::printf("rendezvous: the relay adds %.3f ms per datagram, median (goal < 0.2 ms)\n",
                (relayed - direct) / 2.0 / 1000.0);

    // Throughput: two seconds of session-sized datagrams through the relay, then straight; sent
    // as a session's endpoint sends them, and one datagram per send.
    const auto span = 2000ms;
    for (bool joined : {true, false}) {
        const auto before = relay.stats();
        const auto t0 = Clock::now();
        const auto arrived = stream(viewer_leg, relay_at, host_leg, span, joined);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto after = relay.stats();
        const double forwarded_mb = static_cast<double>(after.bytes - before.bytes) / 1e6 / secs;
        const double arrived_mb = static_cast<double>(arrived) / 1e6 / secs;
        const auto t1 = Clock::now();
        const auto straight = stream(direct_viewer, loopback(port_of(direct_host)), direct_host, span, joined);
        const double straight_mb =
            static_cast<double>(straight) / 1e6 / std::chrono::duration<double>(Clock::now() - t1).count();
        std::printf("rendezvous: %zu-byte datagrams %s for %.1f s: the relay forwarded %.0f MB/s (%.0f MB/s arrived; "
                    "%llu dropped on arrival) (goal >= 200 MB/s); straight, the same sender delivers %.0f MB/s\n",
                    kDatagram, joined ? "sent as a session sends them (54 at once, segmentation offload)" : "sent one by one",
                    secs, forwarded_mb, arrived_mb, static_cast<unsigned long long>(after.dropped - before.dropped),
                    straight_mb);
    }
    for (int fd : {host_leg, viewer_leg, direct_host, direct_viewer}) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int relay_rc = relay_figures();
    const int connect_rc = connect_figures(rounds);
    return relay_rc != 0 ? relay_rc : connect_rc;
}
