/*
 * Checks the exact bytes of encoded requests and the size limit of a frame. A frame is a four-byte
 * big-endian length followed by a CBOR payload, and the length does not count its own four bytes.
 * Most tests go through frame_of and compare whole frames or just their tails; the limit tests
 * call the encoder directly because they expect failures.
 */
#include "rendezvous/protocol.hpp"

#include <gtest/gtest.h>

#include "testing/hex.hpp"

namespace ryn::rendezvous {
namespace {

using ryn::testing::unhex;

SocketAddress v4(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// On failure it marks the test as failed and returns an empty frame, so the caller's comparison
// can go on without reading a missing value.
std::vector<std::uint8_t> frame_of(const RvRequest& r) {
    auto f = encode_rv_request(r);
    EXPECT_TRUE(f.has_value());
    return f ? *f : std::vector<std::uint8_t>{};
}

TEST(RendezvousRequest, WorkedFramesByteForByte) {
    struct Case {
        const char* what;
        RvRequest request;
        const char* frame;
    };
    // Ping has no fields and is sent as a bare text, 64 50 69 6E 67, which gives length 5. The
    // others are one-entry maps with named fields. One address adds 15 bytes to the empty
    // Register: 0x21 = 33 becomes 0x30 = 48.
    const Case cases[] = {
        {"ping", Ping{}, "00 00 00 05 64 50 69 6E 67"},
        {"lookup", Lookup{1, "123456789"},
         "00 00 00 26 A1 66 4C 6F 6F 6B 75 70 A2 67 76 65 72 73 69 6F 6E 01 69 74 61 72 67 65 74 5F 69 64 69 31 32 "
         "33 34 35 36 37 38 39"},
        {"relay request", RelayRequest{7},
         "00 00 00 1B A1 6C 52 65 6C 61 79 52 65 71 75 65 73 74 A1 6A 73 65 73 73 69 6F 6E 5F 69 64 07"},
        {"register empty", Register{1, {}},
         "00 00 00 21 A1 68 52 65 67 69 73 74 65 72 A2 67 76 65 72 73 69 6F 6E 01 6B 6C 6F 63 61 6C 5F 61 64 64 72 "
         "73 80"},
        {"register one", Register{1, {v4("192.168.1.20", 47624)}},
         "00 00 00 30 A1 68 52 65 67 69 73 74 65 72 A2 67 76 65 72 73 69 6F 6E 01 6B 6C 6F 63 61 6C 5F 61 64 64 72 "
         "73 81 A1 62 56 34 82 84 18 C0 18 A8 01 14 19 BA 08"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_of(c.request), unhex(c.frame)) << c.what;
}

TEST(RendezvousRequest, IntegerWidths) {
    struct Case {
        std::uint64_t session_id;
        const char* tail;
    };
    // CBOR uses the shortest head: up to 23 the value sits in the first byte, 24 to 255 need one
    // more, 256 needs two more, and 2^32 needs eight.
    const Case cases[] = {{23, "17"}, {24, "18 18"}, {255, "18 FF"}, {256, "19 01 00"},
                          {std::uint64_t{1} << 32, "1B 00 00 00 01 00 00 00 00"}};
    for (const auto& c : cases) {
        auto f = frame_of(RelayRequest{c.session_id});
        auto tail = unhex(c.tail);
        // Guards the next line, where stepping back from the end of a shorter frame would leave
        // the buffer.
        ASSERT_GE(f.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), f.end() - static_cast<long>(tail.size()))) << c.session_id;
    }
    // Ports: one byte below 24, two below 256, three from 256.
    const std::pair<unsigned short, const char*> ports[] = {{5, "05"}, {200, "18 C8"}, {256, "19 01 00"}};
    for (const auto& [port, tail_hex] : ports) {
        // The port is the last item of the last address, so its encoding ends the frame.
        auto f = frame_of(Register{1, {v4("10.0.0.1", port)}});
        auto tail = unhex(tail_hex);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), f.end() - static_cast<long>(tail.size()))) << port;
    }
}

TEST(RendezvousRequest, AddressListHeadersAndIpv6ScopeDropped) {
    // 24 is the first count that no longer fits into the head byte of an array, so the head
    // becomes 98 18.
    std::vector<SocketAddress> many(24, v4("10.0.0.1", 1));
    auto f = frame_of(Register{1, many});
    // "local_addrs" key, then the array head of 24 elements.
    auto key = unhex("6B 6C 6F 63 61 6C 5F 61 64 64 72 73 98 18");
    EXPECT_NE(std::search(f.begin(), f.end(), key.begin(), key.end()), f.end());

    auto scoped = asio::ip::make_address_v6("fe80::1");
    // A scope id has meaning only on the machine that set it, so the frame must be the same as
    // without one.
    scoped.scope_id(7);
    EXPECT_EQ(frame_of(Register{1, {SocketAddress(scoped, 9)}}),
              frame_of(Register{1, {SocketAddress(asio::ip::make_address_v6("fe80::1"), 9)}}));
}

TEST(RendezvousRequest, PayloadLimitIs1024) {
    // A Lookup whose text is sized so that the payload lands exactly on the limit, then one over.
    // 28 bytes around the target text, whose head takes 3 bytes from 256 bytes on.
    for (std::size_t payload : {std::size_t{1024}, std::size_t{1025}}) {
        // 31 is the 28 fixed bytes plus the 3-byte text head, so the target has 993 or 994
        // characters. The encoder checks the size, not whether the target is a device number.
        const std::string target(payload - 31, '7');
        auto f = encode_rv_request(Lookup{1, target});
        if (payload == 1024) {
            ASSERT_TRUE(f.has_value());
            // 1024 bytes of payload plus the 4-byte length; 00 00 04 00 below is 1024.
            EXPECT_EQ(f->size(), 1028u);
            EXPECT_EQ(std::vector<std::uint8_t>(f->begin(), f->begin() + 4), unhex("00 00 04 00"));
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().kind(), wire::TransportErrorKind::Protocol);
            EXPECT_EQ(f.error().text(), "mesaj çok büyük: 1025 bayt");
        }
    }
}

TEST(RendezvousRequest, FiftyEightLargestIpv4AddressesFitAndFiftyNineDoNot) {
    // Each address takes 17 bytes: 6 for the heads and "V4", 4 * 2 for the octets, 3 for the port.
    // The rest of the payload takes 34, so 58 addresses give 34 + 986 = 1020 bytes and 59 give
    // 1037, over the limit of 1024.
    std::vector<SocketAddress> addrs(58, v4("255.255.255.255", 65535));
    EXPECT_TRUE(encode_rv_request(Register{1, addrs}).has_value());
    addrs.push_back(v4("255.255.255.255", 65535));
    EXPECT_FALSE(encode_rv_request(Register{1, addrs}).has_value());
}

}  // namespace
}  // namespace ryn::rendezvous
