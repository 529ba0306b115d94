/*
 * Moves length-prefixed units over a byte stream. Writers check the size, then send four length
 * bytes and the body through write_all_to_stream; readers fetch both parts through
 * read_exact_from_stream and check the length in between. The frame and chunk readers race that
 * work against a clock, so one deadline covers length and body together. An error or a timeout can
 * leave the stream in the middle of a unit, where the next four bytes need not be a length.
 */
#include "files/stream_io.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <string>

#include "net/framing/framing.hpp"

namespace ryn::files {

namespace {

using namespace asio::experimental::awaitable_operators;

// Most significant byte first; the casts keep the low eight bits, so 65536 (0x00010000) becomes 00
// 01 00 00.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Bytes are widened to unsigned 32 bits before the shift; promoted to int, a first byte of 0x80 or
// more would land in the sign bit. 00 01 00 00 gives 65536.
std::uint32_t read_be32(const std::array<std::uint8_t, 4>& b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

asio::awaitable<base::Result<Frame, TransportError>> read_frame_now(net::stream::RecvStream& recv) {
    std::array<std::uint8_t, 4> len_bytes{};
    if (auto s = co_await read_exact_from_stream(recv, len_bytes); !s) co_return base::Err{std::move(s).error()};
    const std::uint32_t len = read_be32(len_bytes);
    // Zero is an error for a frame, unlike for a chunk, where it marks the end of the data.
    if (len == 0 || len > kMaxFramePayload) {
        co_return base::Err{TransportError::protocol("akış başlığı boyutu geçersiz: " + std::to_string(len))};
    }
    std::vector<std::uint8_t> payload(len);
    if (auto s = co_await read_exact_from_stream(recv, payload); !s) co_return base::Err{std::move(s).error()};
    auto frame = decode_frame(payload);
    if (!frame) co_return base::Err{TransportError::protocol("akış başlığı çözümlenemedi: " + frame.error().text())};
    co_return std::move(*frame);
}

// `target(len)` gives the span that receives a chunk of `len` bytes, once the length passed its
// check.
template <class Target>
asio::awaitable<base::Result<std::size_t, TransportError>> read_chunk_now(net::stream::RecvStream& recv, Target target) {
    std::array<std::uint8_t, 4> len_bytes{};
    if (auto s = co_await read_exact_from_stream(recv, len_bytes); !s) co_return base::Err{std::move(s).error()};
    const std::uint32_t len = read_be32(len_bytes);
    // The end-of-data marker has no body, so `target` is not called and the caller's buffer stays
    // untouched.
    if (len == 0) co_return std::size_t{0};
    if (len > kMaxChunkBytes) co_return base::Err{TransportError::protocol("veri parçası çok büyük: " + std::to_string(len))};
    if (auto s = co_await read_exact_from_stream(recv, target(len)); !s) co_return base::Err{std::move(s).error()};
    co_return std::size_t{len};
}

template <class Target>
asio::awaitable<base::Result<std::size_t, TransportError>> read_chunk_by_deadline(net::stream::RecvStream& recv, TaskClock& clock,
                                                                            Target target) {
    // Fixed before the first byte, so a peer that trickles data does not extend it. A full 1 MiB
    // chunk needs about 17.5 kB per second to arrive in time.
    const auto deadline = clock.now() + kChunkDeadline;
    auto read = read_chunk_now(recv, std::move(target));
    auto sleep = clock.sleep_until(deadline);
    // Both awaitables start here, and the first to finish cancels the other. A Result holding an
    // error counts as finished too, so a failed read ends the wait at once. The || resumes after
    // both sides have ended, so no read still uses the caller's buffer afterwards.
    auto r = co_await (std::move(read) || std::move(sleep));
    if (r.index() == 1) co_return base::Err{TransportError::timeout(std::string(kChunkLateText))};
    co_return std::move(std::get<0>(r));
}

}  // namespace

asio::awaitable<base::Status<TransportError>> write_all_to_stream(net::stream::SendStream& send, std::span<const std::uint8_t> bytes) {
    auto r = co_await send.write_all(bytes);
    if (!r) co_return base::Err{net::framing::write_failure(r.error())};
    co_return base::ok;
}

asio::awaitable<base::Status<TransportError>> read_exact_from_stream(net::stream::RecvStream& recv, std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    // A read may bring only part of what is missing: four bytes can come as one and then three,
    // placed at offsets 0 and 1. An empty buffer succeeds without touching the stream.
    while (got < buffer.size()) {
        auto n = co_await recv.read_some(buffer.subspan(got));
        if (!n) co_return base::Err{TransportError::closed(net::framing::read_failure(n.error()).text())};
        // Zero bytes without an error is taken as the end of the stream; without this exit `got`
        // would stand still and the loop would not end.
        if (*n == 0) co_return base::Err{TransportError::closed(std::string(kEndedEarlyText))};
        got += *n;
    }
    co_return base::ok;
}

asio::awaitable<base::Status<TransportError>> write_stream_frame(net::stream::SendStream& send, const Frame& frame) {
    const auto payload = encode_frame(frame);
    if (payload.empty() || payload.size() > kMaxFramePayload) {
        co_return base::Err{TransportError::io("akış başlığı çok büyük: " + std::to_string(payload.size()))};
    }
    // A named local, because the write takes only a span: the bytes must stay in the coroutine
    // frame until the write is done.
    const auto len = be32(static_cast<std::uint32_t>(payload.size()));
    if (auto s = co_await write_all_to_stream(send, len); !s) co_return s;
    co_return co_await write_all_to_stream(send, payload);
}

asio::awaitable<base::Result<Frame, TransportError>> read_stream_frame(net::stream::RecvStream& recv, TaskClock& clock) {
    const auto deadline = clock.now() + kFrameDeadline;
    auto read = read_frame_now(recv);
    auto sleep = clock.sleep_until(deadline);
    auto r = co_await (std::move(read) || std::move(sleep));
    // Index 1 is the right-hand side of the ||, the sleep; index 0 holds the read's own Result,
    // error or frame.
    if (r.index() == 1) co_return base::Err{TransportError::timeout(std::string(kFrameLateText))};
    co_return std::move(std::get<0>(r));
}

asio::awaitable<base::Status<TransportError>> write_data_chunk(net::stream::SendStream& send, std::span<const std::uint8_t> bytes) {
    // An empty chunk would go out as a zero length, which the reader takes for the end of the
    // data.
    if (bytes.empty() || bytes.size() > kMaxChunkBytes) {
        co_return base::Err{TransportError::io("veri parçası boyutu geçersiz: " + std::to_string(bytes.size()))};
    }
    const auto len = be32(static_cast<std::uint32_t>(bytes.size()));
    if (auto s = co_await write_all_to_stream(send, len); !s) co_return s;
    co_return co_await write_all_to_stream(send, bytes);
}

asio::awaitable<base::Status<TransportError>> write_end_of_data(net::stream::SendStream& send) {
    static constexpr std::array<std::uint8_t, 4> kZero{};
    co_return co_await write_all_to_stream(send, kZero);
}

asio::awaitable<base::Result<std::size_t, TransportError>> read_data_chunk_into(net::stream::RecvStream& recv, TaskClock& clock,
                                                                          std::vector<std::uint8_t>& buffer) {
    auto target = [&buffer](std::size_t len) {
        // Grows but never shrinks, so after chunks of 1000 and 10 bytes the size is still 1000.
        // The returned count, not buffer.size(), says how many bytes belong to this chunk.
        if (buffer.size() < len) buffer.resize(len);
        return std::span<std::uint8_t>(buffer.data(), len);
    };
    co_return co_await read_chunk_by_deadline(recv, clock, target);
}

asio::awaitable<base::Result<std::size_t, TransportError>> read_data_chunk_into(net::stream::RecvStream& recv, TaskClock& clock,
                                                                          std::span<std::uint8_t> room) {
    // A room too small for the largest chunk is the caller's error, refused before any read.
    if (room.size() < kMaxChunkBytes) co_return base::Err{TransportError::io("veri parçası için yer yok")};
    // first(len) requires len to fit in the room; the size check above and the kMaxChunkBytes
    // limit in read_chunk_now together guarantee it.
    auto target = [room](std::size_t len) { return room.first(len); };
    co_return co_await read_chunk_by_deadline(recv, clock, target);
}

asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>, TransportError>> read_data_chunk(net::stream::RecvStream& recv,
                                                                                                  TaskClock& clock) {
    std::vector<std::uint8_t> buffer;
    auto n = co_await read_data_chunk_into(recv, clock, buffer);
    if (!n) co_return base::Err{std::move(n).error()};
    if (*n == 0) co_return std::optional<std::vector<std::uint8_t>>{};
    buffer.resize(*n);
    co_return std::optional<std::vector<std::uint8_t>>(std::move(buffer));
}

}  // namespace ryn::files
