#include "base/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ryn::base {
namespace {

TEST(HostPort, SplitsAtTheLastColonOrAfterTheClosingBracket) {
    struct Case {
        std::string text;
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
    for (const char* bad : {"127.0.0.1:65536", "127.0.0.1:000080", "127.0.0.1:", "127.0.0.1:+80", "127.0.0.1:8 0",
                            "name.example:80", "[127.0.0.1:80", "127.0.0.1"}) {
        EXPECT_FALSE(parse_ip_port(bad)) << bad;
    }
}

}  // namespace
}  // namespace ryn::base
