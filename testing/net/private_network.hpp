#pragma once
// A network of the test's own: the calling thread moves into a fresh network namespace whose
// loopback interface is up, so every 127.0.0.0/8 address is a local one there and nothing the
// test sends can leave the machine. Sockets opened on that thread, and by threads it starts
// afterwards, live in that namespace. With it, datagrams with a forged IPv4 source.

#include <arpa/inet.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ryn::testing {

// Nothing on success; otherwise why the namespace could not be made.
inline std::optional<std::string> enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    return failure;
}

// Gives the private network's loopback interface an IPv6 prefix of its own (`address`/`prefix`,
// e.g. fd00:1::1/64): every address of it that is added with this is then a local one. Nothing
// on success; otherwise why not.
inline std::optional<std::string> add_loopback_address_v6(const asio::ip::address_v6& address, unsigned prefix) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    in6_ifreq req{};
    const auto bytes = address.to_bytes();
    std::memcpy(&req.ifr6_addr, bytes.data(), bytes.size());
    req.ifr6_prefixlen = prefix;
    req.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
    std::optional<std::string> failure;
    if (::ioctl(fd, SIOCSIFADDR, &req) != 0) failure = std::string("SIOCSIFADDR ") + address.to_string() + ": " + std::strerror(errno);
    // The kernel may take a moment before the address can be bound (the interface has only
    // just come up): wait until it can.
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    std::memcpy(&at.sin6_addr, bytes.data(), bytes.size());
    for (int tries = 0; !failure; ++tries) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) break;
        if (tries == 500) failure = std::string("bind ") + address.to_string() + ": " + std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return failure;
}

// Runs `body` on a thread of its own inside a fresh private network. Nothing when it ran;
// otherwise why the network could not be made (the body did not run then).
template <class F>
std::optional<std::string> in_private_network(F body) {
    std::optional<std::string> why;
    std::thread t([&] {
        why = enter_private_network();
        if (!why) body();
    });
    t.join();
    return why;
}

// Where the system refuses a private network (no privilege), a test is skipped; under CI=true
// it fails, since CI must run it.
#define RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why)                                                          \
    do {                                                                                               \
        if (why) {                                                                                     \
            const char* ci = std::getenv("CI");                                                        \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "no private network: " << *(why); \
            GTEST_SKIP() << "no private network: " << *(why);                                          \
        }                                                                                              \
    } while (false)

// Runs `body` (a callable) inside a fresh private network, or skips the test as above.
#define RYN_IN_PRIVATE_NETWORK(body)                             \
    do {                                                         \
        const auto why = ryn::testing::in_private_network(body); \
        RYN_SKIP_WITHOUT_PRIVATE_NETWORK(why);                   \
    } while (false)

// One UDP datagram from `from` (any IPv4 address, owned or not) to `to`, written whole with its
// IP header through a raw socket. False when the raw socket or the send is refused.
inline bool send_forged_udp4(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                             std::span<const std::uint8_t> payload) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip->saddr = htonl(from.address().to_v4().to_uint());
    ip->daddr = htonl(to.address().to_v4().to_uint());
    // The kernel fills in the header checksum (and the identification) of a raw IPv4 packet.
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(from.port());
    udp->dest = htons(to.port());
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // none: allowed for UDP over IPv4
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = ip->daddr;
    const auto sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    ::close(fd);
    return sent == static_cast<ssize_t>(packet.size());
}

}  // namespace ryn::testing
