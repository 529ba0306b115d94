// Stream operations cancelled by their caller from another strand while the network is waking
// them on the endpoint's strand: the two must not meet on the operation's cancellation slot.
// Meant for the sanitizer build, which reports such an overlap; the stream still ends normally.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

#include "testing/net/quic_loopback.hpp"

namespace ryn::net::quic {

using namespace ryn::testing;

namespace {

using namespace std::chrono_literals;

TEST(QuicCancel, ReadsCancelledFromAnotherStrandWhileDataArrivesStaySound) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

    SelfSigned server_id = self_signed("host");
    SelfSigned client_id = self_signed("viewer");
    Pin server_pin{server_id.public_key};
    Pin client_pin{client_id.public_key};
    constexpr std::size_t kTotal = 4u << 20;

    auto body = [&]() -> asio::awaitable<std::size_t> {
        EndpointOptions opts;
        opts.server = server_config(server_id, client_pin.verifier());
        auto server = *Endpoint::bind(io.get_executor(), loopback4(), opts);
        auto client = *Endpoint::bind(io.get_executor(), loopback4());
        auto client_conn = *client->connect(server->local_address(), client_config(client_id, server_pin.verifier()));
        auto in = co_await server->accept();
        auto server_conn = *in->accept();
        (void)co_await client_conn->established();
        (void)co_await server_conn->established();
        auto out = co_await client_conn->open_uni();
        // The writer runs on a strand of its own and keeps the reader's stream busy.
        auto writing = asio::co_spawn(asio::make_strand(io), [&out]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> chunk(16384, 5);
            for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
                if (!co_await out->write_all(chunk)) co_return;
            }
            (void)out->finish();
        }, asio::use_future);
        auto recv = co_await server_conn->accept_uni();
        std::size_t got = 0;
        bool finished = false;
        std::vector<std::uint8_t> buf(4096);
        for (int round = 0; round < 200000 && !finished; ++round) {
            // A zero-length limit: the read is cancelled at once, often just as data wakes it
            // (a read that completed as it lost the race takes its bytes with it).
            auto n = co_await within(recv->read_some(buf), 0ms);
            if (!n) continue;
            if (!*n || **n == 0) {
                finished = true;
            } else {
                got += **n;
            }
        }
        EXPECT_TRUE(finished);
        writing.wait();
        client_conn->close(0, "");
        server_conn->close(0, "");
        co_await sleep_for(50ms);
        client->close(0, "");
        server->close(0, "");
        co_return got;
    };
    auto done = asio::co_spawn(asio::make_strand(io), body, asio::use_future);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    const std::size_t got = done.get();
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, kTotal);
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ryn::net::quic
