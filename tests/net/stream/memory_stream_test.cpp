/*
 * These tests drive an in-memory pipe whose send and receive halves share state, with the
 * coroutines run on a local io_context. Bytes written to one half are read from the other in
 * order, cut by the reader's buffer, the chunk limit or a scripted split. A finish shows up as a
 * read of zero bytes, while a reset, a stop or a lost connection shows up as an error.
 */
#include "net/stream/memory_stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/run_coro.hpp"

namespace ryn::net::stream {
namespace {

using ryn::testing::run_until_done;

// A failed read also returns 0, like the end of the stream; the EXPECT_TRUE is what tells them
// apart.
std::size_t read_into(asio::io_context& io, RecvStream& r, std::vector<std::uint8_t>& buf) {
    auto n = run_until_done(io, r.read_some(buf));
    EXPECT_TRUE(n);
    return n ? *n : 0;
}

TEST(MemoryStream, DeliversBytesInOrderAndEndsAfterFinish) {
    asio::io_context io;
    auto p = make_memory_pipe(io.get_executor());
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
    ASSERT_TRUE(run_until_done(io, p.send->write_all(data)));
    p.send->finish();
    std::vector<std::uint8_t> buf(3);
    EXPECT_EQ(read_into(io, *p.recv, buf), 3u);
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(read_into(io, *p.recv, buf), 2u);
    EXPECT_EQ(read_into(io, *p.recv, buf), 0u);
}

TEST(MemoryStream, SplitsReadsAsTold) {
    asio::io_context io;
    // The first setting is the capacity, the second the largest read.
    auto p = make_memory_pipe(io.get_executor(), {SIZE_MAX, 4});
    std::vector<std::uint8_t> data(10, 7);
    ASSERT_TRUE(run_until_done(io, p.send->write_all(data)));
    // The listed sizes apply to the next reads, one each, and then the limit of 4 returns: 10
    // bytes come out as 1, 2, 4 and the remaining 3.
    p.recv->split_reads({1, 2});
    std::vector<std::uint8_t> buf(10);
    EXPECT_EQ(read_into(io, *p.recv, buf), 1u);
    EXPECT_EQ(read_into(io, *p.recv, buf), 2u);
    EXPECT_EQ(read_into(io, *p.recv, buf), 4u);  // max_read_chunk again
    EXPECT_EQ(read_into(io, *p.recv, buf), 3u);
}

TEST(MemoryStream, WriterWaitsForRoomWhenCapacityIsSmall) {
    asio::io_context io;
    auto p = make_memory_pipe(io.get_executor(), {8, SIZE_MAX});
    std::vector<std::uint8_t> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    bool written = false;
    // With 100 bytes to write and room for 8, write_all cannot complete until the reader drains
    // the pipe, so both sides must run as coroutines on the same context. Waiting for the write
    // first would never get to the reader.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await p.send->write_all(data);
            written = r.has_value();
            p.send->finish();
        },
        asio::detached);
    std::vector<std::uint8_t> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(5);
            for (;;) {
                auto n = co_await p.recv->read_some(buf);
                // The writer's finish produces the zero read that ends this loop; without it the
                // reader would stay suspended and `got` could be complete with the coroutine still
                // waiting.
                if (!n || *n == 0) co_return;
                EXPECT_LE(p.recv->buffered(), 8u);
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(written);
    EXPECT_EQ(got, data);
}

TEST(MemoryStream, ResetStopAndLoss) {
    asio::io_context io;
    {
        auto p = make_memory_pipe(io.get_executor());
        p.send->reset(9);
        std::vector<std::uint8_t> buf(1);
        auto r = run_until_done(io, p.recv->read_some(buf));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StreamFailure::reset_by_peer);
        EXPECT_EQ(r.error().code, 9u);
    }
    {
        auto p = make_memory_pipe(io.get_executor());
        // A stop travels the other way from a reset: the reader gives the code and the writer's
        // next write fails with it.
        p.recv->stop(3);
        const std::uint8_t b = 1;
        auto r = run_until_done(io, p.send->write_all(std::span(&b, 1)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StreamFailure::stopped_by_peer);
        EXPECT_EQ(r.error().code, 3u);
    }
    {
        // A waiting reader is woken by the loss of the connection.
        auto p = make_memory_pipe(io.get_executor());
        std::optional<StreamFailure> failure;
        std::vector<std::uint8_t> buf(1);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await p.recv->read_some(buf);
                if (!r) failure = r.error().kind;
            },
            asio::detached);
        // Runs the reader up to its suspension without blocking. The empty `failure` then shows it
        // is really waiting, so the error seen later comes from the wake-up and not from a read
        // begun after the loss.
        io.poll();
        EXPECT_FALSE(failure);
        lose_connection(*p.state);
        io.run();
        io.restart();
        EXPECT_EQ(failure, StreamFailure::connection_lost);
    }
}

}  // namespace
}  // namespace ryn::net::stream
