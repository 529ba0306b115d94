#include "files/file_body.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/digest.hpp"

namespace ryn::files {

using namespace asio::experimental::awaitable_operators;

namespace {

// Runs `job` (returning bool) on the services' blocking pool, or in place without services. False
// also when the pool could not run it.
template <class F>
asio::awaitable<bool> off_network(const FileServices* services, F job) {
    if (!services) co_return job();
    auto on_pool = run_blocking(*services, std::move(job));
    auto done = co_await std::move(on_pool);
    co_return done && *done;
}

// Thrown by a failed write of a held chunk, so that the read running beside it is cancelled at
// once rather than awaited.
struct HeldWriteFailed {};

template <class F>
asio::awaitable<void> store_or_throw(const FileServices* services, F job) {
    auto storing = off_network(services, std::move(job));
    if (!co_await std::move(storing)) throw HeldWriteFailed{};
}

// Why a read for the next chunk ended: the cancel flag, or the read's own result.
struct ChunkRead {
    bool cancelled = false;
    Result<std::size_t, TransportError> read = std::size_t{0};
};

asio::awaitable<ChunkRead> next_chunk(stream::RecvStream& recv, CancelReader& cancel, TaskClock& clock,
                                      std::vector<std::uint8_t>& buffer) {
    if (cancel.cancelled()) co_return ChunkRead{true};
    auto wait_cancel = cancel.wait();
    auto read = read_data_chunk_into(recv, clock, buffer);
    auto r = co_await (std::move(wait_cancel) || std::move(read));
    if (r.index() == 0) co_return ChunkRead{true};
    co_return ChunkRead{false, std::move(std::get<1>(r))};
}

}  // namespace

asio::awaitable<Result<std::string, SendFailure>> send_file_body(int fd, stream::SendStream& send, CancelReader& cancel,
                                                                 ProgressFn progress, std::uint64_t size,
                                                                 const FileServices* services) {
    std::vector<std::uint8_t> buffer(kSendPiece);
    Sha256 sha;
    std::uint64_t sent = 0;
    while (sent < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, kSendPiece));
        if (cancel.cancelled()) co_return Err{SendFailure::Cancelled};
        ssize_t r = 0;
        // The read and the digest of what was read, as one piece of blocking work.
        auto read_piece = [fd, &buffer, &sha, &r, n]() {
            do {
                r = ::read(fd, buffer.data(), n);
            } while (r < 0 && errno == EINTR);
            if (r > 0) sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(r)));
            return r > 0;
        };
        auto reading = off_network(services, std::move(read_piece));
        if (!co_await std::move(reading)) co_return Err{SendFailure::ReadFailed};
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(r));
        if (cancel.cancelled()) co_return Err{SendFailure::Cancelled};
        auto wait_cancel = cancel.wait();
        auto write = write_data_chunk(send, piece);
        auto w = co_await (std::move(wait_cancel) || std::move(write));
        if (w.index() == 0) co_return Err{SendFailure::Cancelled};
        if (!std::get<1>(w)) co_return Err{SendFailure::WriteFailed};
        sent += static_cast<std::uint64_t>(r);
        if (progress) progress(sent);
    }
    const auto digest = sha.finish();
    std::string hex = sha256_to_hex(digest);
    if (!co_await write_end_of_data(send)) co_return Err{SendFailure::WriteFailed};
    const Frame trailer = Trailer{hex};
    if (!co_await write_stream_frame(send, trailer)) co_return Err{SendFailure::WriteFailed};
    co_return hex;
}

asio::awaitable<Result<std::string, ReceiveFailure>> receive_file_data(stream::RecvStream& recv, PartFile& part,
                                                                       CancelReader& cancel, ProgressFn progress,
                                                                       std::uint64_t size, TaskClock& clock,
                                                                       const FileServices* services) {
    // Two buffers: the chunk in `held` is hashed and written while the next one is read into
    // `incoming`. Every piece of work started is awaited before this returns.
    std::vector<std::uint8_t> incoming, held;
    std::size_t held_bytes = 0;
    Sha256 sha;
    std::uint64_t total = 0;    // bytes accepted against the announced size
    std::uint64_t written = 0;  // bytes hashed and in the part file
    for (;;) {
        ChunkRead got;
        if (held_bytes > 0) {
            auto store = [&sha, &part, bytes = std::span<const std::uint8_t>(held.data(), held_bytes)]() {
                sha.update(bytes);
                return part.write(bytes).has_value();
            };
            auto writing = store_or_throw(services, std::move(store));
            auto reading = next_chunk(recv, cancel, clock, incoming);
            bool write_failed = false;
            try {
                got = co_await (std::move(writing) && std::move(reading));
            } catch (const HeldWriteFailed&) {
                write_failed = true;  // the read was cancelled and has ended
            }
            // A failed write of the earlier chunk counts first, as it happened first.
            if (write_failed) co_return Err{ReceiveFailure::WriteFailed};
            written += held_bytes;
            held_bytes = 0;
            if (progress) progress(written);
        } else {
            auto reading = next_chunk(recv, cancel, clock, incoming);
            got = co_await std::move(reading);
        }
        if (got.cancelled) co_return Err{ReceiveFailure::Cancelled};
        if (!got.read) co_return Err{ReceiveFailure::Interrupted};
        const std::size_t n = *got.read;
        if (n == 0) break;
        const std::uint64_t next = total > UINT64_MAX - n ? UINT64_MAX : total + n;
        if (next > size) co_return Err{ReceiveFailure::SizeMismatch};
        total = next;
        std::swap(incoming, held);
        held_bytes = n;
    }
    if (total != size) co_return Err{ReceiveFailure::SizeMismatch};
    if (cancel.cancelled()) co_return Err{ReceiveFailure::Cancelled};
    auto wait_cancel = cancel.wait();
    auto read = read_stream_frame(recv, clock);
    auto f = co_await (std::move(wait_cancel) || std::move(read));
    if (f.index() == 0) co_return Err{ReceiveFailure::Cancelled};
    auto& frame = std::get<1>(f);
    if (!frame) co_return Err{ReceiveFailure::Interrupted};
    const auto* trailer = std::get_if<Trailer>(&*frame);
    if (!trailer) co_return Err{ReceiveFailure::Interrupted};
    const auto digest = sha.finish();
    std::string hex = sha256_to_hex(digest);
    if (!trailer_digest_matches(hex, trailer->sha256)) co_return Err{ReceiveFailure::Corrupt};
    co_return hex;
}

}  // namespace ryn::files
