#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "rendezvous/punching.hpp"
#include "rendezvous/server/codec.hpp"
#include "rendezvous/server/key_file.hpp"
#include "rendezvous/server/relay.hpp"
#include "testing/io_thread.hpp"

namespace ryn::rendezvous::server {
namespace {

using namespace std::chrono_literals;
using ryn::test::eventually;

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

}  // namespace
}  // namespace ryn::rendezvous::server
