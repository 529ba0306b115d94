/*
 * Checks how the text given as a connection target becomes an address, a device number or a host
 * name, and how a host and port string is split. describe() flattens a parse result, good or bad,
 * into one short label, so the table and the length test can compare plain strings. The
 * parse_host_port cases look at the returned pair directly and pass their own default port.
 */
#include <gtest/gtest.h>

#include "viewer/connect/target.hpp"

namespace ryn::viewer::connect {
namespace {

struct Case {
    const char* input;
    // Expected: "addr:<text>", "dev:<digits>", "host:<name>:<port>" or "err:<message label>".
    const char* expect;
};

std::string describe(const base::Result<ConnectTarget, CommandError>& r) {
    if (!r) {
        using namespace target_text;
        const auto& m = r.error().message;
        // This check does not stop the function, so a wrong kind is reported and the message label
        // is still returned for the comparison.
        EXPECT_EQ(r.error().kind, "invalid_target");
        if (m == target_text::empty) return "err:empty";
        if (m == target_text::too_long) return "err:long";
        if (m == target_text::device) return "err:device";
        if (m == target_text::port) return "err:port";
        if (m == target_text::address) return "err:address";
        if (m == target_text::unparsed) return "err:unparsed";
        // A message that matches none of the known texts keeps its wording in the label, so the
        // failed comparison shows it.
        return "err:?" + m;
    }
    return std::visit(
        [](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, TargetAddress>) return "addr:" + format_socket_addr(t.addr);
            else if constexpr (std::is_same_v<T, TargetDeviceNumber>) return "dev:" + t.digits;
            else return "host:" + t.host + ":" + std::to_string(t.port);
        },
        r.value());
}

TEST(ParseConnectTarget, Table) {
    const Case cases[] = {
        {"", "err:empty"},
        {" \t\u00a0 ", "err:empty"},
        {"482 913 705", "dev:482913705"},
        {"  482-913-705  ", "dev:482913705"},
        {"48291370", "err:device"},
        {"4829137051", "err:device"},
        {"082913705", "err:device"},
        {"-", "err:device"},
        {"482\t913\t705", "err:unparsed"},
        {"10.0.0.5", "addr:10.0.0.5:47624"},
        {"10.0.0.5:5000", "addr:10.0.0.5:5000"},
        {"10.0.0.5:0", "err:port"},
        {"10.0.0.5:70000", "err:port"},
        {"0.0.0.0", "err:address"},
        {"0.0.0.0:47624", "err:address"},
        {"224.0.0.1", "err:address"},
        {"239.255.255.250:1900", "err:address"},
        {"::", "err:address"},
        {"[ff02::1]:80", "err:address"},
        {"[::ffff:10.0.0.5]:9000", "addr:10.0.0.5:9000"},
        {"::ffff:224.0.0.1", "addr:224.0.0.1:47624"},
        {"fe80::1", "addr:[fe80::1]:47624"},
        {"[fe80::1]", "addr:[fe80::1]:47624"},
        {"[fe80::1%12]:47624", "addr:[fe80::1]:47624"},
        {"[10.0.0.5]", "addr:10.0.0.5:47624"},
        {"Ofis-PC", "host:ofis-pc:47624"},
        {"ofis-pc.yerel.:5000", "host:ofis-pc.yerel:5000"},
        {"ofis_pc", "host:ofis_pc:47624"},
        {"ofis-pc:0", "err:port"},
        {"ofis-pc:65536", "err:port"},
        {"ofis-pc:", "err:unparsed"},
        {"ofis-pc:abc", "err:unparsed"},
        {"ofis-pc:+80", "host:ofis-pc:80"},
        {"1.2.3", "err:unparsed"},
        {"10.0.0.256", "err:unparsed"},
        {"-ofis", "err:unparsed"},
        {"ofis-", "err:unparsed"},
        {"a..b", "err:unparsed"},
        {"ofis pc", "err:unparsed"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_connect_target(c.input)), c.expect) << c.input;
}

TEST(ParseConnectTarget, LengthLimitIsInBytesAfterTrimming) {
    std::string label(63, 'a');
    // 63 + 1 + 62 + 2 bytes, with no label above 63, so only the total length is under test. Two
    // spaces on both sides make 132 bytes and still pass, because trimming comes first; one more
    // letter gives 129 and fails.
    std::string at128 = label + "." + label.substr(1) + ".b";  // 128 bytes
    std::string name = at128;
    EXPECT_EQ(describe(parse_connect_target("  " + at128 + "  ")), "host:" + at128 + ":47624");
    EXPECT_EQ(describe(parse_connect_target(name + "b")), "err:long");
    // 64 bytes is well under the total limit, so this fails on the single label being too long,
    // and with the unparsed message rather than the length one.
    EXPECT_EQ(describe(parse_connect_target(std::string(64, 'a'))), "err:unparsed");
}

TEST(ParseHostPort, EdgeCases) {
    EXPECT_FALSE(parse_host_port(std::string(301, 'a'), 1));
    EXPECT_FALSE(parse_host_port(":80", 1));
    // Grows in steps of ten to 260 and is then cut to 254. No label is longer than nine letters,
    // which leaves the overall length as the reason for the rejection.
    std::string long_host;
    while (long_host.size() < 254) long_host += "abcdefghi.";
    long_host.resize(254);
    long_host.back() = 'x';
    EXPECT_FALSE(parse_host_port(long_host, 1));
    auto v6 = parse_host_port("[2001:db8::1]:7000", 1);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->first, "2001:db8::1");
    EXPECT_EQ(v6->second, 7000);
    // The text carries no port, so the default 99 comes back, and the IPv4-mapped form is returned
    // as plain IPv4.
    auto mapped = parse_host_port("::ffff:10.1.2.3", 99);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->first, "10.1.2.3");
    EXPECT_EQ(mapped->second, 99);
    EXPECT_FALSE(parse_host_port("rv.example:0", 1));
    auto named = parse_host_port(" RV.Example.Net ", 47625);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->first, "rv.example.net");
    EXPECT_EQ(named->second, 47625);
}

}  // namespace
}  // namespace ryn::viewer::connect
