/*
 * Runs the stream readers and writers over in-memory pipes and checks their size limits, error
 * texts and deadlines. Frames and data chunks both travel behind a four-byte big-endian length.
 * The fixture's run drives one coroutine at a time on virtual time, so a write finishes before the
 * matching read starts, and a deadline of a minute passes without real waiting.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "testing/virtual_clock.hpp"
#include "files/stream_io.hpp"
#include "net/stream/memory_stream.hpp"
#include "testing/run_coro.hpp"

namespace ryn::files {
namespace {

using net::stream::make_memory_pipe;

// Builds a length prefix by hand, so that a test can announce sizes the writers refuse to send.
std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// A trailer frame whose encoding is exactly `n` bytes (n >= 83).
Frame trailer_of_size(std::size_t n) {
    // The first guess comes from a trailer with 64 characters taking 83 bytes. A longer text needs
    // a longer CBOR length head, so the loop corrects the guess: for n = 65536 it starts at 65517
    // characters, gets 65537 bytes, and ends at 65516.
    std::size_t text = n - 83 + 64;
    for (;;) {
        Frame f = Trailer{std::string(text, 'a')};
        auto size = encode_frame(f).size();
        if (size == n) return f;
        text = size > n ? text - 1 : text + 1;
    }
}

class StreamIo : public ::testing::Test {
protected:
    asio::io_context io;
    ryn::testing::VirtualTaskClock clock;

    // Runs a task to its end and returns its result. The hour is virtual and far above the longest
    // deadline tested, 60 seconds.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        ryn::testing::spawn_into(io, std::move(task), out);
        clock.run_until(io, clock.now() + std::chrono::hours(1), [&] { return out.has_value(); });
        // A task that is still waiting leaves out empty; the throw fails the test instead of
        // reading an empty optional.
        if (!out) throw std::runtime_error("task did not finish");
        return std::move(*out);
    }
};

TEST_F(StreamIo, FrameSizeLimitsAtBothEnds) {
    auto pipe = make_memory_pipe(io.get_executor());
    const Frame exact = trailer_of_size(65536);
    ASSERT_TRUE(run(write_stream_frame(*pipe.send, exact)));
    auto read = run(read_stream_frame(*pipe.recv, clock));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, exact);

    const Frame over = trailer_of_size(65537);
    auto refused = run(write_stream_frame(*pipe.send, over));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "akış başlığı çok büyük: 65537");
    // Still only the first frame with its four-byte prefix: the oversized one was refused before
    // any of it was sent.
    EXPECT_EQ(pipe.send->bytes_written(), 4u + 65536u);
}

struct BadLength {
    std::uint32_t length;
    std::string text;
};

// Only the length is written, with no body behind it. A reader that accepted 65537 and went on to
// the body would wait for bytes that do not come, and fail with another error.
TEST_F(StreamIo, AnnouncedLengthsAreCheckedBeforeReading) {
    for (const auto& c : std::vector<BadLength>{{0, "akış başlığı boyutu geçersiz: 0"}, {65537, "akış başlığı boyutu geçersiz: 65537"}}) {
        auto pipe = make_memory_pipe(io.get_executor());
        ASSERT_TRUE(run(pipe.send->write_all(be32(c.length))));
        auto r = run(read_stream_frame(*pipe.recv, clock));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().kind(), wire::TransportErrorKind::Protocol);
    }
    auto pipe = make_memory_pipe(io.get_executor());
    ASSERT_TRUE(run(pipe.send->write_all(be32(1048577))));
    auto chunk = run(read_data_chunk(*pipe.recv, clock));
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().text(), "veri parçası çok büyük: 1048577");
}

TEST_F(StreamIo, ChunkSizeLimitsAndEndMarker) {
    auto pipe = make_memory_pipe(io.get_executor());
    std::vector<std::uint8_t> mib(1048576, 7);
    ASSERT_TRUE(run(write_data_chunk(*pipe.send, mib)));
    auto over = run(write_data_chunk(*pipe.send, std::vector<std::uint8_t>(1048577)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "veri parçası boyutu geçersiz: 1048577");
    auto empty = run(write_data_chunk(*pipe.send, std::vector<std::uint8_t>{}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "veri parçası boyutu geçersiz: 0");
    ASSERT_TRUE(run(write_end_of_data(*pipe.send)));
    auto first = run(read_data_chunk(*pipe.recv, clock));
    // Two layers: the outer result tells whether the read worked, the inner optional is empty at
    // the end marker.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, mib);
    auto end = run(read_data_chunk(*pipe.recv, clock));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST_F(StreamIo, StreamEndingEarlyIsReported) {
    // The stream ends before any length, inside the length, and after two of five announced bytes.
    // The first cut shows that a stream ending between chunks is still an error without the end
    // marker.
    const std::vector<std::vector<std::uint8_t>> cuts = {{}, {0, 0}, {0, 0, 0, 5, 1, 2}};
    for (const auto& bytes : cuts) {
        auto pipe = make_memory_pipe(io.get_executor());
        ASSERT_TRUE(run(pipe.send->write_all(bytes)));
        pipe.send->finish();
        auto r = run(read_data_chunk(*pipe.recv, clock));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "akış erken bitti");
        EXPECT_EQ(r.error().kind(), wire::TransportErrorKind::Closed);
    }
    auto pipe = make_memory_pipe(io.get_executor());
    // A reset is reported with its code, unlike the plain early end above.
    pipe.send->reset(5);
    auto reset = run(read_stream_frame(*pipe.recv, clock));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().text(), "stream reset by peer: error 5");
}

TEST_F(StreamIo, ReadersGiveUpAtTheirDeadlines) {
    auto pipe = make_memory_pipe(io.get_executor());
    const auto start = clock.now();
    auto frame = run(read_stream_frame(*pipe.recv, clock));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), "akış başlığı gelmedi");
    EXPECT_EQ(frame.error().kind(), wire::TransportErrorKind::Timeout);
    // Exact equality works because time moves only with the virtual clock.
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(15));

    auto pipe2 = make_memory_pipe(io.get_executor());
    const auto start2 = clock.now();
    auto chunk = run(read_data_chunk(*pipe2.recv, clock));
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().text(), "veri gelmedi");
    EXPECT_EQ(clock.now() - start2, std::chrono::seconds(60));
}

TEST_F(StreamIo, WriteFailureCarriesTheTransportText) {
    auto pipe = make_memory_pipe(io.get_executor());
    // The reader stops the stream before the write begins, and the transport's own text with its
    // code reaches the caller unchanged.
    pipe.recv->stop(3);
    auto r = run(write_data_chunk(*pipe.send, std::vector<std::uint8_t>(4, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sending stopped by peer: error 3");
}

}  // namespace
}  // namespace ryn::files
