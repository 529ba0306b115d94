/*
 * Checks the channel that hands encoded chunks from a sender to a receiver. It holds two chunks
 * and refuses a third at once instead of waiting, so the sender decides whether to retry. Closing
 * the sender ends the stream only after the queued chunks are taken, while dropping the receiver
 * closes the channel for the sender straight away. The last test runs the receiver as a coroutine
 * against a sender on another thread.
 */
#include "media/source/chunk_channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace ryn::media::source {
namespace {

// The tests tell chunks apart by b, which they read back as bytes()[3].
EncodedChunk chunk(std::uint8_t b, bool key = false) { return make_encoded_chunk({0, 0, 1, b}, key); }

TEST(ChunkChannel, HoldsTwoChunksThenReportsFull) {
    auto [tx, rx] = make_chunk_channel();
    EXPECT_TRUE(tx.has_room());
    EXPECT_EQ(tx.try_send(chunk(1)), SendOutcome::sent);
    EXPECT_EQ(tx.try_send(chunk(2)), SendOutcome::sent);
    EXPECT_FALSE(tx.has_room());
    EXPECT_EQ(tx.try_send(chunk(3)), SendOutcome::full);
    EXPECT_EQ(rx.try_receive()->bytes()[3], 1);
    EXPECT_TRUE(tx.has_room());
    EXPECT_EQ(rx.try_receive()->bytes()[3], 2);
    // The refused chunk 3 was not queued. An empty queue alone is not the end, as the next check
    // shows.
    EXPECT_FALSE(rx.try_receive());
    EXPECT_FALSE(rx.ended());
}

TEST(ChunkChannel, SenderDropEndsStreamAfterQueuedChunks) {
    auto [tx, rx] = make_chunk_channel();
    ASSERT_EQ(tx.try_send(chunk(1)), SendOutcome::sent);
    tx.close();
    EXPECT_FALSE(rx.ended());
    EXPECT_TRUE(rx.try_receive());
    EXPECT_TRUE(rx.ended());
    EXPECT_FALSE(rx.receive_for(std::chrono::seconds(5)));  // returns at once: the stream ended
}

TEST(ChunkChannel, ReceiverDropClosesChannel) {
    auto [tx, rx] = make_chunk_channel();
    { ChunkReceiver gone = std::move(rx); }
    // The receiver was moved into an inner scope and destroyed there, which is what closes the
    // channel.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.has_room());
    EXPECT_EQ(tx.try_send(chunk(1)), SendOutcome::closed);
}

TEST(ChunkChannel, SharedBytesAreNotCopied) {
    auto [tx1, rx1] = make_chunk_channel();
    auto [tx2, rx2] = make_chunk_channel();
    EncodedChunk c = chunk(9, true);
    tx1.try_send(c);
    tx2.try_send(c);
    // Equal addresses show that both channels handed on the same buffer.
    EXPECT_EQ(rx1.try_receive()->data.get(), rx2.try_receive()->data.get());
}

TEST(ChunkChannel, AsyncReceiveWakesFromAnotherThread) {
    auto [tx, rx] = make_chunk_channel();
    asio::io_context io;
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&rx = rx, &got, &ended]() -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await rx.async_receive();
                if (!c) {
                    ended = true;
                    co_return;
                }
                got.push_back(c->bytes()[3]);
            }
        },
        asio::detached);
    std::thread sender([tx = std::move(tx)]() mutable {
        // A full channel is tried again until the receiver makes room, so all 50 chunks arrive in
        // order.
        for (std::uint8_t i = 0; i < 50; ++i) {
            while (tx.try_send(chunk(i)) == SendOutcome::full) std::this_thread::yield();
        }
        // Ends the receive loop, which lets io.run() return.
        tx.close();
    });
    io.run();
    sender.join();
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace ryn::media::source
