// t-vano-rv ended as its service manager ends it (SIGTERM): the refusals counted since the last
// summary in its log are written before it goes, not lost with the process.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "testing/net/initial_flood.hpp"
#include "testing/process/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RendezvousServerProgram, RefusalsNotYetSummedUpAreWrittenWhenItIsTerminated) {
    ryn::testing::TempDir dir;
    // Past one handshake in flight every attempt is asked to prove its address: each Initial
    // after the first is one refusal counted.
    ryn::testing::Child rv(RYN_RV_BIN,
                           {"--listen", "127.0.0.1:0", "--key", (dir.path() / "rv.key").string(), "--retry-threshold", "1"},
                           {});
    const auto listening = rv.read_line("Dinleniyor: ", 30s);
    ASSERT_TRUE(listening);
    const auto colon = listening->rfind(':');
    ASSERT_NE(colon, std::string::npos) << *listening;
    const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                         static_cast<std::uint16_t>(std::stoi(listening->substr(colon + 1))));
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    const auto holder = ryn::testing::flood_initials(any, server, ryn::testing::fresh_initials(1, {"ryn-rv/1"}), 100.0, 300ms);
    ASSERT_GE(holder.datagrams_received, 1u);  // admitted: it holds the one place in flight
    // The first refusal is summed up at once, the next three within the interval only counted;
    // each has been handled once its Retry came back.
    auto first = ryn::testing::flood_initials(any, server, ryn::testing::fresh_initials(1, {"ryn-rv/1"}), 100.0, 300ms);
    ASSERT_EQ(first.datagrams_received, 1u);
    auto next = ryn::testing::flood_initials(any, server, ryn::testing::fresh_initials(3, {"ryn-rv/1"}), 100.0, 300ms);
    ASSERT_EQ(next.datagrams_received, 3u);

    ASSERT_EQ(::kill(rv.pid(), SIGTERM), 0);
    const auto ended = rv.wait(10s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(count_of(ended.out, " sınırlar: 1 bağlantı denemesinden adres kanıtı istendi"), 1u) << ended.out;
    EXPECT_EQ(count_of(ended.out, " sınırlar: 3 bağlantı denemesinden adres kanıtı istendi"), 1u) << ended.out;
}

}  // namespace
