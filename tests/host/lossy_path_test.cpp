#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "testing/host/host_loopback.hpp"
#include "testing/host/host_session_fakes.hpp"
#include "testing/net/udp_proxy.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

// Reads and throws away everything the host sends on a stream, so the link stays busy.
asio::awaitable<void> drain(ryn::net::quic::RecvStream stream) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await stream.read_some(buf);
        if (!n || *n == 0) co_return;
    }
}

asio::awaitable<void> drain_uni(ryn::net::quic::ConnectionPtr conn) {
    for (;;) {
        auto s = co_await conn->accept_uni();
        if (!s) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, drain(std::move(*s)), asio::detached);
    }
}

constexpr std::uint32_t kConfigured = 40000000;

TEST(HostLossyPath, BitrateCutsToThreeQuartersAndRecoversInFifteenPercentSteps) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        auto clock = std::make_shared<VirtualTaskClock>(SteadyClock::now());
        auto video = std::make_shared<ScriptedVideoSource>();
        // A high configured rate keeps the floor far away: a loaded machine may cut a few times before
        // any packet is dropped, and a target already at the floor could not show the loss cut.
        video->counters.bitrate = kConfigured;
        auto consent = std::make_shared<ScriptedConsent>();
        consent->auto_answer = 0;
        auto host_id = make_identity(21);

        HostConfig cfg;
        cfg.host_name = "Kayıplı";
        cfg.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        cfg.video = video;
        cfg.clock = clock;
        auto started = co_await start_host(std::move(cfg), host_id, consent);
        EXPECT_TRUE(started.has_value());
        auto host = std::move(*started);

        // Virtual time runs five times faster than real time: one controller second per 200 ms. The
        // sender's waits are measured in virtual time too, so a faster clock would turn a short stall of
        // a loaded machine into a wait share above the cut threshold on a clean path.
        bool pumping = true;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (pumping) {
                co_await sleep_for(5ms);
                clock->advance(25ms);
            }
        }, asio::detached);

        auto proxy = std::make_shared<LossyUdpProxy>(io.get_executor(), host->local_addr);
        proxy->start();
        auto ep = ryn::net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
        EXPECT_TRUE(ep.has_value());
        const auto viewer_id = make_identity(22);
        ryn::wire::ViewerControl first = hello();
        auto v = co_await raw_viewer(*ep, proxy->address(), viewer_id, std::move(first));
        EXPECT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        asio::co_spawn(io, drain_uni(v.conn), asio::detached);
        asio::co_spawn(io, drain(std::move(v.control.recv)), asio::detached);

        // The capture delivers a key frame, then 12 KiB pictures every 20 ms: about a hundred packets per
        // controller second (enough to measure loss) while leaving a slow machine's link mostly idle.
        while (video->subscriptions == 0) co_await sleep_for(5ms);
        bool feeding = true;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            bool key = true;
            while (feeding) {
                if (!video->senders.empty()) video->push(12000, key);
                key = false;
                co_await sleep_for(20ms);
            }
        }, asio::detached);

        co_await sleep_for(300ms);
        // A loaded machine can make the sender wait long enough for a cut before any loss, so
        // only changes made once packets are really being dropped count.
        proxy->drop_percent = 30;
        for (int i = 0; i < 400 && proxy->dropped.load() == 0; ++i) co_await sleep_for(5ms);
        EXPECT_GT(proxy->dropped.load(), 0u);
        const std::size_t mark = video->targets.size();
        // Each cut is to three quarters of the target in force (the configured rate at first).
        auto first_cut = [&]() -> std::optional<std::size_t> {
            for (std::size_t i = mark; i < video->targets.size(); ++i) {
                const std::uint32_t prev = i == 0 ? kConfigured : video->targets[i - 1].value_or(kConfigured);
                if (video->targets[i] && *video->targets[i] < prev) return i;
            }
            return std::nullopt;
        };
        // Generous guards: on a loaded machine (sanitizers, parallel tests) real time stretches;
        // the loops end as soon as the controller has acted.
        for (int i = 0; i < 400 && !first_cut(); ++i) co_await sleep_for(50ms);
        auto cut = first_cut();
        EXPECT_TRUE(cut.has_value());
        if (cut) {
            const std::uint32_t prev = *cut == 0 ? kConfigured : video->targets[*cut - 1].value_or(kConfigured);
            EXPECT_EQ(video->targets[*cut], std::optional<std::uint32_t>(std::max<std::uint32_t>(prev / 4 * 3, 800000)));
        }

        // Clean again: the target climbs back by 15 % per three good seconds. A late loss report
        // may still cut once more first, so look for the first rise. The pictures stop as well: a
        // loaded machine could otherwise keep the sender waiting on the recovering link, and three
        // good seconds in a row might never come.
        proxy->drop_percent = 0;
        feeding = false;
        const std::size_t after_cut = cut ? *cut + 1 : mark;
        auto first_rise = [&]() -> std::optional<std::size_t> {
            for (std::size_t i = std::max<std::size_t>(1, after_cut); i < video->targets.size(); ++i) {
                const auto prev = video->targets[i - 1].value_or(0), cur = video->targets[i].value_or(0xFFFFFFFF);
                if (prev != 0 && cur > prev) return i;
            }
            return std::nullopt;
        };
        for (int i = 0; i < 800 && !first_rise(); ++i) co_await sleep_for(50ms);
        auto rise = first_rise();
        EXPECT_TRUE(rise.has_value());
        if (rise) {
            const std::uint32_t low = *video->targets[*rise - 1];
            EXPECT_EQ(video->targets[*rise], std::optional<std::uint32_t>(low + (low / 100) * 15));
        }

        feeding = false;
        pumping = false;
        co_await shutdown_host(std::move(host));
        proxy->stop();
    }, std::chrono::seconds(120));
}

}  // namespace
