/*
 * Checks the framing that puts a four-byte big-endian length before each payload on a stream. Most
 * tests write bytes into one end of an in-memory pipe and read frames from the other, running the
 * coroutines on an io_context until they finish. They fix the size limits, how a large payload is
 * read in pieces, and which errors leave the stream in the middle of a frame, where no further
 * frame can be found. Failed reads of a broken stream are reported as closed, failed writes as io.
 */
#include "net/framing/framing.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <optional>
#include <random>

#include "wire/viewer_control.hpp"
#include "testing/run_coro.hpp"
#include "testing/secret_text.hpp"
#include "net/stream/memory_stream.hpp"

namespace ryn::net::framing {
namespace {

using wire::TransportErrorKind;
using ryn::testing::run_until_done;

// The space after the last escape matters: a hex escape takes every hex digit that follows, and
// the next word starts with b.
const std::string kEndedEarly = "ak\xC4\xB1\xC5\x9F beklenenden erken bitti";

// Builds the frame by hand, so the reader is checked against the byte layout and not against the
// project's own encoder. A payload of 4097 bytes gets the prefix 00 00 10 01.
std::vector<std::uint8_t> frame_of(std::vector<std::uint8_t> payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> f(4 + payload.size());
    f[0] = static_cast<std::uint8_t>(n >> 24);
    f[1] = static_cast<std::uint8_t>(n >> 16);
    f[2] = static_cast<std::uint8_t>(n >> 8);
    f[3] = static_cast<std::uint8_t>(n);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

class FramingTest : public ::testing::Test {
protected:
    // A failed ASSERT here leaves only this helper; the test that called it goes on.
    void write(std::span<const std::uint8_t> bytes) {
        auto r = run_until_done(io, pipe.send->write_all(bytes));
        ASSERT_TRUE(r);
    }
    // Runs io until the read is done, so the bytes must already be in the pipe, or the stream must
    // have ended or failed.
    base::Result<Payload, TransportError> read(std::uint32_t max) { return run_until_done(io, read_frame(*pipe.recv, max)); }

    asio::io_context io;
    // Uses the executor of io, so it is declared after io and destroyed before it.
    stream::MemoryPipe pipe = stream::make_memory_pipe(io.get_executor());
};

TEST_F(FramingTest, EmptyFrameReadsNothingMore) {
    write(frame_of({}));
    // A second frame follows directly, so a reader that took even one byte too many after the
    // empty frame would spoil it.
    write(frame_of({0x01, 0x02}));
    auto a = read(4096);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->empty());
    EXPECT_EQ(*read(4096), (Payload{0x01, 0x02}));
}

TEST_F(FramingTest, LimitIsInclusiveAndAnOversizedLengthIsRefusedBeforeThePayload) {
    write(frame_of(std::vector<std::uint8_t>(4096, 0xAB)));
    auto ok4096 = read(4096);
    ASSERT_TRUE(ok4096);
    EXPECT_EQ(ok4096->size(), 4096u);

    write(frame_of(std::vector<std::uint8_t>(4097, 0xAB)));
    // The length 4097 alone decides. The payload stays unread, so the next read would take payload
    // bytes for a length, which is why the error says the stream is mid-frame.
    auto over = read(4096);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), TransportError::protocol("mesaj \xC3\xA7ok b\xC3\xBCy\xC3\xBCk: 4097 bayt"));
    EXPECT_TRUE(over.error().leaves_stream_mid_frame());
    EXPECT_EQ(pipe.recv->buffered(), 4097u);  // not one payload byte was taken
}

TEST_F(FramingTest, StreamEndingInsideAFrameOrBetweenFrames) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"inside the length", {0x00, 0x00}},
        {"inside the payload", {0x00, 0x00, 0x00, 0x05, 0x01, 0x02}},
        {"between frames", {}},
    };
    for (const auto& c : cases) {
        // Every case needs its own pipe, because finish() ends it for good.
        asio::io_context ctx;
        auto p = stream::make_memory_pipe(ctx.get_executor());
        ASSERT_TRUE(run_until_done(ctx, p.send->write_all(c.bytes)));
        p.send->finish();
        auto r = run_until_done(ctx, read_frame(*p.recv, 4096));
        ASSERT_FALSE(r) << c.name;
        // Even an end exactly between two frames is an error with the same text: the reader was
        // asked for a frame and got none.
        EXPECT_EQ(r.error(), TransportError::closed(kEndedEarly)) << c.name;
        EXPECT_TRUE(r.error().leaves_stream_mid_frame()) << c.name;
    }
}

TEST_F(FramingTest, SecretFrameReadsLikeAnyOtherFrameIntoAWipingBuffer) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool finish;
        std::optional<std::vector<std::uint8_t>> payload;  // none: an error
        std::optional<TransportError> error;
    };
    // One byte over the limit of 10 used in the loop below.
    auto over = frame_of(std::vector<std::uint8_t>(11, 0x31));
    const Case cases[] = {
        {"whole", frame_of({0x31, 0x32, 0x33}), false, std::vector<std::uint8_t>{0x31, 0x32, 0x33}, std::nullopt},
        {"empty", frame_of({}), false, std::vector<std::uint8_t>{}, std::nullopt},
        {"at the limit", frame_of(std::vector<std::uint8_t>(10, 0x37)), false, std::vector<std::uint8_t>(10, 0x37),
         std::nullopt},
        {"over the limit", over, false, std::nullopt,
         TransportError::protocol("mesaj \xC3\xA7ok b\xC3\xBCy\xC3\xBCk: 11 bayt")},
        {"cut inside the payload", {0x00, 0x00, 0x00, 0x05, 0x31, 0x32}, true, std::nullopt,
         TransportError::closed(kEndedEarly)},
        {"cut inside the length", {0x00, 0x00}, true, std::nullopt, TransportError::closed(kEndedEarly)},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto p = stream::make_memory_pipe(ctx.get_executor());
        ASSERT_TRUE(run_until_done(ctx, p.send->write_all(c.bytes)));
        // Only the cut cases finish the stream. The others have to complete while it is still
        // open, so the reader may not wait for its end.
        if (c.finish) p.send->finish();
        auto r = run_until_done(ctx, read_secret_frame(*p.recv, 10));
        // Asserted first, because the branches below read either the value or the error.
        ASSERT_EQ(r.has_value(), c.payload.has_value()) << c.name;
        if (c.payload) {
            EXPECT_EQ(r->copy_out(), *c.payload) << c.name;
        } else {
            EXPECT_EQ(r.error(), *c.error) << c.name;
            EXPECT_TRUE(r.error().leaves_stream_mid_frame()) << c.name;
        }
    }
}

TEST_F(FramingTest, LargePayloadIsReadInPiecesOfAtMost64KiB) {
    std::vector<std::uint8_t> payload(200000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    write(frame_of(payload));
    auto r = read(262144);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, payload);
    // The first request is the length. Three pieces of 65536 make 196608 bytes, which leaves 3392
    // of the 200000.
    EXPECT_EQ(pipe.recv->read_requests(), (std::vector<std::size_t>{4, 65536, 65536, 65536, 3392}));
}

TEST_F(FramingTest, ArbitrarySplitsGiveTheSameFrames) {
    // A fixed seed makes every run use the same frames and splits.
    std::mt19937 rng(42);
    std::vector<std::uint8_t> stream_bytes;
    std::vector<Payload> sent;
    for (int i = 0; i < 20; ++i) {
        // Sizes run from 0 to 2999, below the limit of 4096 used for reading.
        Payload p(rng() % 3000);
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        auto f = frame_of(p);
        stream_bytes.insert(stream_bytes.end(), f.begin(), f.end());
        sent.push_back(std::move(p));
    }
    std::vector<std::size_t> splits;
    // Pieces of 1 to 17 bytes, so cuts can also fall inside the four length bytes.
    for (int i = 0; i < 5000; ++i) splits.push_back(1 + rng() % 17);
    pipe.recv->split_reads(splits);
    write(stream_bytes);
    for (const auto& p : sent) {
        auto r = read(4096);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, p);
    }
}

TEST_F(FramingTest, ReadFailuresAreClosedWithTheTransportText) {
    // Half a length, so the reset hits a read that has already begun.
    write(std::vector<std::uint8_t>{0x00, 0x00});
    pipe.send->reset(7);
    auto reset = read(4096);
    ASSERT_FALSE(reset);
    // The text is the stream's own with the peer's code 7, not the one for an early end.
    EXPECT_EQ(reset.error(), TransportError::closed("stream reset by peer: error 7"));
    EXPECT_TRUE(reset.error().leaves_stream_mid_frame());

    asio::io_context ctx;
    auto p = stream::make_memory_pipe(ctx.get_executor());
    stream::lose_connection(*p.state);
    auto lost = run_until_done(ctx, read_frame(*p.recv, 4096));
    EXPECT_EQ(lost.error(), TransportError::closed("connection lost"));
}

TEST_F(FramingTest, WriteFailuresAreIoWithTheTransportText) {
    const std::vector<std::uint8_t> f = frame_of({1});
    // Comes from the receiving end: the writer learns the code 5 at its next write.
    pipe.recv->stop(5);
    auto stopped = run_until_done(io, send_frame_bytes(*pipe.send, f));
    EXPECT_EQ(stopped.error(), TransportError::io("sending stopped by peer: error 5"));

    asio::io_context ctx;
    auto p = stream::make_memory_pipe(ctx.get_executor());
    p.send->finish();
    EXPECT_EQ(run_until_done(ctx, send_frame_bytes(*p.send, f)).error(), TransportError::io("closed stream"));
    // Same pipe as above: once the connection is lost, that is reported instead of the finished
    // stream.
    stream::lose_connection(*p.state);
    EXPECT_EQ(run_until_done(ctx, send_frame_bytes(*p.send, f)).error(), TransportError::io("connection lost"));
}

TEST(FramingFailures, EveryTransportFailureHasItsText) {
    struct Case {
        stream::StreamError error;
        const char* text;
    };
    // The code shows up in the text only for the two failures that the peer causes.
    const Case cases[] = {
        {{stream::StreamFailure::stopped_by_peer, 5}, "sending stopped by peer: error 5"},
        {{stream::StreamFailure::reset_by_peer, 6}, "stream reset by peer: error 6"},
        {{stream::StreamFailure::connection_lost, 0}, "connection lost"},
        {{stream::StreamFailure::closed_stream, 0}, "closed stream"},
        {{stream::StreamFailure::unordered_read, 0}, "ordered read after unordered read"},
        {{stream::StreamFailure::zero_rtt_rejected, 0}, "0-RTT rejected"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto p = stream::make_memory_pipe(io.get_executor());
        // One injected failure hits both directions. The text is the same, but the write reports
        // it as io and the read as closed.
        stream::inject_failure(*p.state, c.error);
        const std::vector<std::uint8_t> f = frame_of({1});
        EXPECT_EQ(run_until_done(io, send_frame_bytes(*p.send, f)).error(), TransportError::io(c.text));
        auto r = run_until_done(io, read_frame(*p.recv, 10));
        EXPECT_EQ(r.error(), TransportError::closed(c.text));
        EXPECT_TRUE(r.error().leaves_stream_mid_frame());
    }
}

TEST_F(FramingTest, DroppedSenderFinishesTheStream) {
    write(frame_of({4, 2}));
    // This reset() belongs to the pointer and destroys the sender, unlike pipe.send->reset(7)
    // above, which aborts the stream. The frame already written can still be read; only the next
    // read finds the end.
    pipe.send.reset();
    EXPECT_EQ(*read(10), (Payload{4, 2}));
    EXPECT_EQ(read(10).error(), TransportError::closed(kEndedEarly));
}

TEST_F(FramingTest, ReadFrameWaitsForDataThatArrivesLater) {
    std::optional<base::Result<Payload, TransportError>> got;
    ryn::testing::spawn_into(io, read_frame(*pipe.recv, 100), got);
    // Runs what is ready without blocking. The read starts, finds no data and stays suspended, so
    // got is still empty.
    io.poll();
    EXPECT_FALSE(got);
    auto f = frame_of({9, 8, 7});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // One byte per write, so the reader has to wait again and again, also inside the
            // length. Each b is a copy that lives in the coroutine across the co_await.
            for (auto b : f) (void)co_await pipe.send->write_all(std::span(&b, 1));
        },
        asio::detached);
    // Returns once both coroutines are done. Until then f and got, which they use by reference,
    // must stay alive.
    io.run();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (Payload{9, 8, 7}));
}

TEST_F(FramingTest, HostControlFrames) {
    ASSERT_TRUE(run_until_done(io, write_host_control(*pipe.send, wire::VideoStop{})));
    auto r = read(262144);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 10u);
    // The 10 payload bytes and the four of the length.
    EXPECT_EQ(pipe.send->bytes_written(), 14u);

    // A payload of exactly 262144 bytes is sent; one byte more fails and writes nothing.
    const wire::Bye exact{std::string(262144 - 18, 'x')};
    // The encoding adds 18 bytes around the text, so 262126 characters make exactly 262144.
    ASSERT_TRUE(run_until_done(io, write_host_control(*pipe.send, exact)));
    EXPECT_EQ(pipe.send->bytes_written(), 14u + 4 + 262144);
    auto big = read(262144);
    ASSERT_TRUE(big);
    auto decoded = wire::decode_host_control(*big);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<wire::Bye>(*decoded), exact);

    // One character more makes 262145 bytes, and the byte count checked below must not move.
    const wire::Bye over{std::string(262144 - 17, 'x')};
    auto refused = run_until_done(io, write_host_control(*pipe.send, over));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransportError::protocol("mesaj \xC3\xA7ok b\xC3\xBCy\xC3\xBCk: 262145 bayt"));
    EXPECT_EQ(pipe.send->bytes_written(), 14u + 4 + 262144);
}

TEST_F(FramingTest, DecodeErrorLeavesTheStreamInStep) {
    write(frame_of({0x1c}));  // not CBOR
    // The encoder returns a whole frame with its length, so it can be written as it is.
    write(*wire::encode_host_control(wire::VideoStop{}));
    auto first = read(262144);
    ASSERT_TRUE(first);
    auto bad = wire::decode_host_control(*first);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), TransportErrorKind::Protocol);
    // The payload was taken completely before decoding failed, so the stream stands at the start
    // of the next frame. An oversized length differs, because its payload is still in the stream.
    EXPECT_FALSE(bad.error().leaves_stream_mid_frame());
    auto second = read(262144);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<wire::VideoStop>(*wire::decode_host_control(*second)));
}

TEST_F(FramingTest, ViewerHelloThroughThePipe) {
    const wire::Hello hello{2, "Ali", ryn::testing::secret_text("123456"), 1};
    auto f = wire::encode_viewer_control(hello, wire::kHelloMaxPayload);
    ASSERT_TRUE(f);
    // Sends f unchanged: the encoder has already put the length in front.
    ASSERT_TRUE(run_until_done(io, send_frame_bytes(*pipe.send, *f)));
    // Reads with the same limit the encoder was given, so a hello that could be encoded is not
    // refused here.
    auto payload = read(wire::kHelloMaxPayload);
    ASSERT_TRUE(payload);
    auto m = wire::decode_viewer_control(*payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<wire::Hello>(*m), hello);
}

}  // namespace
}  // namespace ryn::net::framing
