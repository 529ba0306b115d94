/*
 * Checks the text form of a host and port in both directions. host_port_text writes it from an
 * endpoint, an address or a plain string; split_host_port cuts a text into its two parts without
 * judging them; parse_ip_port accepts only a literal address with a valid port. The first test
 * also feeds each written endpoint to parse_ip_port, so a change to the written form must be
 * matched by the reader.
 */
#include "base/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ryn::base {
namespace {

TEST(HostPort, WritesTheHostInBracketsOnlyWhenItHoldsAColon) {
    struct Case {
        asio::ip::udp::endpoint endpoint;
        std::string text;
    };
    auto scoped = asio::ip::make_address_v6("2001:db8::1");  // numeric scope: not link-local
    // The scope is part of the address, so it is written as %7 inside the brackets and has to
    // survive the reading back.
    scoped.scope_id(7);
    const Case cases[] = {
        {{asio::ip::make_address("10.0.0.5"), 47624}, "10.0.0.5:47624"},
        {{asio::ip::make_address("0.0.0.0"), 0}, "0.0.0.0:0"},
        {{asio::ip::make_address("::1"), 65535}, "[::1]:65535"},
        {{asio::ip::make_address("2001:DB8::A"), 80}, "[2001:db8::a]:80"},
        {{asio::ip::make_address("::ffff:192.0.2.1"), 5}, "[::ffff:192.0.2.1]:5"},
        {{asio::ip::address(scoped), 9}, "[2001:db8::1%7]:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_port_text(c.endpoint), c.text);
        EXPECT_EQ(host_port_text(c.endpoint.address(), c.endpoint.port()), c.text);
        // What is written reads back as the same address.
        const auto back = parse_ip_port(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->ip, c.endpoint.address()) << c.text;
        EXPECT_EQ(back->port, c.endpoint.port()) << c.text;
    }
    EXPECT_EQ(host_port_text("rv.example", 47625), "rv.example:47625");
    EXPECT_EQ(host_port_text("::1", 1), "[::1]:1");
    // An empty host is written as it stands, leaving just the colon and the port.
    EXPECT_EQ(host_port_text("", 1), ":1");
}

TEST(HostPort, SplitsAtTheLastColonOrAfterTheClosingBracket) {
    struct Case {
        std::string text;
        // No value means that the split as a whole fails; an empty port, as in "name:", is still a
        // successful split.
        std::optional<std::string> host, port;
        bool bracketed;
    };
    const Case cases[] = {
        {"10.0.0.1:7000", "10.0.0.1", "7000", false},
        {"[::1]:7000", "::1", "7000", true},
        {"::1:7000", "::1", "7000", false},
        {"[fe80::1%2]:80", "fe80::1%2", "80", true},
        {"name:", "name", "", false},
        {"[::1]", std::nullopt, std::nullopt, false},
        {"[::1]7000", std::nullopt, std::nullopt, false},
        {"10.0.0.1", std::nullopt, std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto parts = split_host_port(c.text);
        ASSERT_EQ(parts.has_value(), c.host.has_value()) << c.text;
        // The assertion above ties the two together, so past this point the expected host and port
        // both hold a value.
        if (!parts) continue;
        EXPECT_EQ(parts->host, *c.host) << c.text;
        EXPECT_EQ(parts->port, *c.port) << c.text;
        EXPECT_EQ(parts->bracketed, c.bracketed) << c.text;
    }
}

TEST(HostPort, ReadsAnIpAndAPortOfAtMostFiveDigits) {
    const auto v4 = parse_ip_port("127.0.0.1:65535");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->ip, asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(v4->port, 65535);
    const auto v6 = parse_ip_port("[::1]:0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->ip, asio::ip::make_address("::1"));
    EXPECT_EQ(v6->port, 0);
    // 65536 is one past the largest port, and 000080 is refused for its six digits although its
    // value would be 80.
    for (const char* bad : {"127.0.0.1:65536", "127.0.0.1:000080", "127.0.0.1:", "127.0.0.1:+80", "127.0.0.1:8 0",
                            "name.example:80", "[127.0.0.1:80", "127.0.0.1"}) {
        EXPECT_FALSE(parse_ip_port(bad)) << bad;
    }
}

}  // namespace
}  // namespace ryn::base
