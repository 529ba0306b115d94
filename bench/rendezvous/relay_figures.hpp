#pragma once
// The relay alone, on 127.0.0.1: the latency it adds to one datagram (a ping-pong through it
// beside the same ping-pong straight between the two sockets) and the session-sized datagrams it
// forwards per second, beside the same stream sent straight. Used by more than one benchmark
// program, so the figures are the same wherever they are printed.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "bench/percentile.hpp"
#include "net/datagram/joined_datagrams.hpp"
#include "rendezvous/punching.hpp"
#include "rendezvous/server/relay.hpp"

namespace ryn::bench::relay {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A full QUIC datagram of a session.
constexpr std::size_t kDatagram = 1200;

inline int udp_socket() {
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

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline void send_to(int fd, const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Echoes every datagram back to where it came from until `stop`.
inline void echo(const std::vector<int>& fds, const std::atomic<bool>& stop) {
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
inline std::optional<double> round_trip_us(int fd, const sockaddr_in& to, std::vector<std::uint8_t>& datagram, std::uint32_t seq) {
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
inline std::uint64_t stream(int from, const sockaddr_in& to, int to_fd, std::chrono::milliseconds span, bool joined) {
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
    alignas(cmsghdr) char control[net::datagram::kSendControlSpace];
    msghdr joined_msg{};
    joined_msg.msg_name = const_cast<sockaddr_in*>(&to);
    joined_msg.msg_namelen = sizeof to;
    joined_msg.msg_iov = &joined_iov;
    joined_msg.msg_iovlen = 1;
    net::datagram::set_joined_size(joined_msg, control, static_cast<std::uint16_t>(kDatagram));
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

inline int relay_figures() {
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

}  // namespace ryn::bench::relay
