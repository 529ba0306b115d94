#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/datagram/joined_datagrams.hpp"
#include "rendezvous/punching.hpp"
#include "rendezvous/server/codec.hpp"
#include "rendezvous/server/key_file.hpp"
#include "rendezvous/server/relay.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_disk.hpp"
#include "testing/temp_dir.hpp"
#include "testing/io_thread.hpp"

namespace ryn::rendezvous::server {
namespace {

using namespace std::chrono_literals;
using ryn::testing::eventually;


TEST(RendezvousServerCodec, RequestsRoundTripAndBadOnesAreRefused) {
    const RvRequest requests[] = {
        Ping{}, Lookup{1, "123456789"}, RelayRequest{1ull << 40},
        Register{1, {SocketAddress(asio::ip::make_address("192.168.1.20"), 47624),
                     SocketAddress(asio::ip::make_address("fe80::2"), 1)}},
    };
    for (const auto& r : requests) {
        auto frame = encode_rv_request(r);
        ASSERT_TRUE(frame.has_value());
        auto back = read_rv_request(std::span<const std::uint8_t>(*frame).subspan(4));
        ASSERT_TRUE(back.has_value()) << rv_request_name(r) << ": " << back.error().text();
        EXPECT_EQ(*back, r) << rv_request_name(r);
    }
    const std::vector<std::uint8_t> bad[] = {{0xFF}, {0x64, 'P', 'o', 'n', 'g'}, {0xA1, 0x64, 'P', 'i', 'n', 'g', 0xA0}};
    for (const auto& b : bad) EXPECT_FALSE(read_rv_request(b).has_value());
}

TEST(RendezvousServerKey, CreatedOnceWithOwnerOnlyAccessThenReadBack) {
    const auto dir = std::filesystem::temp_directory_path() / ("rv-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "sunucu.key").string();
    auto first = load_or_create_server_key(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->created);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = load_or_create_server_key(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->created);
    EXPECT_EQ(second->identity.public_key(), first->identity.public_key());

    const auto damaged = (dir / "bozuk.key").string();
    std::ofstream(damaged) << "short";
    auto refused = load_or_create_server_key(damaged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("32 bayt"), std::string::npos);
    std::ifstream kept(damaged);
    std::string content((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(content, "short");  // never overwritten
    std::filesystem::remove_all(dir);
}

// A new key is on the disk before it takes its name, and the name after: a power cut must not
// leave a torn key (the server would not start) or none (it would come back with another
// fingerprint, which every client pinning it refuses).
TEST(RendezvousServerKey, ANewKeyIsFlushedBeforeItsRenameAndTheFolderAfter) {
    ryn::testing::TempDir tmp;
    const auto dir = std::filesystem::canonical(tmp.path());
    const auto path = (dir / "sunucu.key").string();
    ryn::testing::RecordingDisk disk;
    auto made = load_or_create_server_key(path, disk.calls().get());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(disk.steps(), (std::vector<std::string>{"flush " + path + ".tmp", "rename " + path + ".tmp -> " + path,
                                                       "flush folder " + dir.string()}));
    auto read = load_or_create_server_key(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->identity.public_key(), made->identity.public_key());
}

struct Leg {
    explicit Leg(asio::io_context& io) : socket(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    void send(const SocketAddress& to, std::span<const std::uint8_t> bytes) { socket.send_to(asio::buffer(bytes.data(), bytes.size()), to); }
    std::vector<std::uint8_t> receive() {
        std::vector<std::uint8_t> buf(2048);
        asio::ip::udp::endpoint from;
        socket.non_blocking(false);
        const auto n = socket.receive_from(asio::buffer(buf), from);
        last_from = from;
        buf.resize(n);
        return buf;
    }
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint last_from;
};

TEST(RendezvousRelay, LearnsEachLegFromItsPrimingAndForwardsBlindly) {
    RelayOptions options;
    options.bind_ip = asio::ip::make_address("127.0.0.1");
    options.max_sessions = 1;
    options.idle_timeout = 300ms;
    UdpRelay relay(options);
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> seen;
    relay.set_tap([&](std::span<const std::uint8_t> d) {
        std::lock_guard lock(mutex);
        seen.emplace_back(d.begin(), d.end());
    });
    std::atomic<std::uint64_t> closed{0};
    relay.on_closed([&](std::uint64_t id) { closed = id; });

    auto opened = relay.open();
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(relay.open().has_value());  // one session at most here
    const SocketAddress at(asio::ip::make_address("127.0.0.1"), opened->port);

    asio::io_context io;
    Leg host(io), viewer(io), stranger(io);
    const auto host_prime = relay_datagram(opened->host_token);
    const auto viewer_prime = relay_datagram(opened->viewer_token);
    host.send(at, host_prime);
    viewer.send(at, viewer_prime);
    ASSERT_TRUE(eventually([&] { return relay.stats().primes == 2; }));

    const std::vector<std::uint8_t> ping = {1, 2, 3}, pong = {4, 5};
    viewer.send(at, ping);
    EXPECT_EQ(host.receive(), ping);
    EXPECT_EQ(host.last_from.port(), opened->port);  // the host only ever sees the relay
    host.send(at, pong);
    EXPECT_EQ(viewer.receive(), pong);
    stranger.send(at, ping);  // from nowhere known: dropped
    ASSERT_TRUE(eventually([&] { return relay.stats().dropped == 1; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::vector<std::uint8_t>>{ping, pong}));  // priming is never forwarded
    }
    // Nothing for the idle time: the session goes and makes room.
    ASSERT_TRUE(eventually([&] { return closed.load() == opened->relay_id; }, 5s));
    EXPECT_EQ(relay.active(), 0u);
    EXPECT_TRUE(relay.open().has_value());
}

TEST(RendezvousRelay, APrimeWithAWrongTokenRegistersNoLeg) {
    RelayOptions options;
    options.bind_ip = asio::ip::make_address("127.0.0.1");
    UdpRelay relay(options);
    struct Case {
        const char* what;
        int leg;           // 0: the host's token, 1: the viewer's
        std::size_t from;  // bytes [from, 16) of the token are wrong
        std::size_t to;
    };
    const Case cases[] = {
        {"host token, last 8 bytes wrong", 0, 8, 16},
        {"host token, last byte wrong", 0, 15, 16},
        {"host token, first byte wrong", 0, 0, 1},
        {"viewer token, last 8 bytes wrong", 1, 8, 16},
        {"viewer token, last byte wrong", 1, 15, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = relay.open();
        ASSERT_TRUE(opened.has_value());
        const SocketAddress at(asio::ip::make_address("127.0.0.1"), opened->port);
        const RelayToken tokens[2] = {opened->host_token, opened->viewer_token};
        asio::io_context io;
        Leg intruder(io), legs[2] = {Leg(io), Leg(io)};
        RelayToken forged = tokens[c.leg];
        for (std::size_t i = c.from; i < c.to; ++i) forged[i] ^= 0xA5;
        intruder.send(at, relay_datagram(forged));
        // The other side primes rightly and sends: with no leg learnt for the forged side the
        // datagram has nowhere to go.
        const int other = 1 - c.leg;
        legs[other].send(at, relay_datagram(tokens[other]));
        const std::vector<std::uint8_t> first = {1, 2, 3}, second = {4, 5, 6};
        legs[other].send(at, first);
        // The rightful owner of the token primes: it gets what comes next. The session's socket
        // handles datagrams in order, so `first` had gone to the intruder by then if it went.
        legs[c.leg].send(at, relay_datagram(tokens[c.leg]));
        ASSERT_TRUE(eventually([&] {
            legs[other].send(at, second);
            return legs[c.leg].socket.available() > 0;
        }, 5s));
        EXPECT_EQ(legs[c.leg].receive(), second);
        EXPECT_EQ(intruder.socket.available(), 0u) << "a forged prime made the intruder a leg";
        relay.close(opened->relay_id);
    }
}

// Sends `bytes` as datagrams of `segment` bytes (the last may be shorter) in one call, as a
// session's endpoint does with segmentation offload.
bool send_joined(asio::ip::udp::socket& socket, const SocketAddress& to, std::span<const std::uint8_t> bytes,
                 std::uint16_t segment) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[net::datagram::kSendControlSpace];
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    net::datagram::set_joined_size(msg, control, segment);
    return ::sendmsg(socket.native_handle(), &msg, 0) == static_cast<ssize_t>(bytes.size());
}

TEST(RendezvousRelay, DatagramsSentJoinedArriveOneByOneAndWhole) {
    RelayOptions options;
    options.bind_ip = asio::ip::make_address("127.0.0.1");
    UdpRelay relay(options);
    std::mutex mutex;
    std::vector<std::size_t> seen_sizes;
    relay.set_tap([&](std::span<const std::uint8_t> d) {
        std::lock_guard lock(mutex);
        seen_sizes.push_back(d.size());
    });
    auto opened = relay.open();
    ASSERT_TRUE(opened.has_value());
    const SocketAddress at(asio::ip::make_address("127.0.0.1"), opened->port);
    asio::io_context io;
    Leg host(io), viewer(io);
    timeval patience{10, 0};
    ::setsockopt(host.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    host.send(at, relay_datagram(opened->host_token));
    viewer.send(at, relay_datagram(opened->viewer_token));
    ASSERT_TRUE(eventually([&] { return relay.stats().primes == 2; }));

    // Ten datagrams of 1200 bytes and a shorter last one, each with its own content.
    constexpr std::uint16_t kSegment = 1200;
    std::vector<std::uint8_t> bytes(10 * kSegment + 700);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / kSegment * 7 + i);
    ASSERT_TRUE(send_joined(viewer.socket, at, bytes, kSegment));
    for (std::size_t off = 0; off < bytes.size(); off += kSegment) {
        const std::size_t n = std::min<std::size_t>(kSegment, bytes.size() - off);
        const std::vector<std::uint8_t> expected(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                                 bytes.begin() + static_cast<std::ptrdiff_t>(off + n));
        EXPECT_EQ(host.receive(), expected) << "datagram at " << off;
    }
    EXPECT_EQ(relay.stats().datagrams, 11u);
    EXPECT_EQ(relay.stats().bytes, bytes.size());

    // A priming datagram joined behind data: taken as priming (the leg stays where it is) and
    // never forwarded; the data before it goes on.
    const auto prime = relay_datagram(opened->viewer_token);
    std::vector<std::uint8_t> with_prime(2 * 20);
    std::fill(with_prime.begin(), with_prime.begin() + 20, std::uint8_t{0x42});
    std::copy(prime.begin(), prime.end(), with_prime.begin() + 20);
    ASSERT_TRUE(send_joined(viewer.socket, at, with_prime, 20));
    EXPECT_EQ(host.receive(), std::vector<std::uint8_t>(20, 0x42));
    ASSERT_TRUE(eventually([&] { return relay.stats().primes == 3; }));
    host.send(at, std::vector<std::uint8_t>{9});
    EXPECT_EQ(viewer.receive(), std::vector<std::uint8_t>{9});
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_sizes, (std::vector<std::size_t>{1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 700, 20, 1}));
}

TEST(RendezvousRelay, DatagramsSentOneByOneArriveWholeAndInOrder) {
    RelayOptions options;
    options.bind_ip = asio::ip::make_address("127.0.0.1");
    UdpRelay relay(options);
    std::mutex mutex;
    std::vector<std::size_t> seen_sizes;
    relay.set_tap([&](std::span<const std::uint8_t> d) {
        std::lock_guard lock(mutex);
        seen_sizes.push_back(d.size());
    });
    auto opened = relay.open();
    ASSERT_TRUE(opened.has_value());
    const SocketAddress at(asio::ip::make_address("127.0.0.1"), opened->port);
    asio::io_context io;
    Leg host(io), viewer(io);
    timeval patience{10, 0};
    ::setsockopt(host.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(viewer.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    host.send(at, relay_datagram(opened->host_token));
    viewer.send(at, relay_datagram(opened->viewer_token));
    ASSERT_TRUE(eventually([&] { return relay.stats().primes == 2; }));

    // Sizes that a relay joining what it received into fewer sends must keep apart: runs of one
    // size, a shorter one ending a run, a longer one after it, ones larger than any session packet
    // (dropped: a session never sends them), and a datagram the other way in the middle. Each has
    // its own content.
    const std::vector<std::size_t> sizes = {1200, 1200, 1200, 700, 1200, 1200, 1300, 1300, 1500, 1500, 20, 1200,
                                            1200, 1200, 1200, 1200, 1200, 1200, 1200, 1, 1452, 1452, 1452};
    std::vector<std::vector<std::uint8_t>> forwarded;
    std::vector<std::size_t> forwarded_sizes;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        std::vector<std::uint8_t> d(sizes[k]);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(k * 37 + i);
        viewer.send(at, d);
        if (sizes[k] <= options.max_datagram) {
            forwarded.push_back(std::move(d));
            forwarded_sizes.push_back(sizes[k]);
        }
        if (k == 10) host.send(at, std::vector<std::uint8_t>(900, 0x77));
    }
    for (std::size_t k = 0; k < forwarded.size(); ++k) EXPECT_EQ(host.receive(), forwarded[k]) << "datagram " << k;
    EXPECT_EQ(viewer.receive(), std::vector<std::uint8_t>(900, 0x77));
    EXPECT_EQ(relay.stats().datagrams, forwarded.size() + 1);
    EXPECT_EQ(relay.stats().oversize, 2u);
    // The relay adds up a batch's drops only once the batch's sends are done: on a loaded machine
    // its thread may not have got there when the last datagram has already arrived.
    EXPECT_TRUE(eventually([&] { return relay.stats().dropped == 2u; })) << relay.stats().dropped;
    std::lock_guard lock(mutex);
    std::vector<std::size_t> viewer_sizes;
    for (std::size_t size : seen_sizes)
        if (size != 900) viewer_sizes.push_back(size);
    EXPECT_EQ(viewer_sizes, forwarded_sizes);
}

}  // namespace
}  // namespace ryn::rendezvous::server
