#include "files/file_body.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "files/aligned_buffer.hpp"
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
    base::Result<std::size_t, TransportError> read = std::size_t{0};
};

asio::awaitable<ChunkRead> next_chunk(net::stream::RecvStream& recv, CancelReader& cancel, TaskClock& clock,
                                      std::span<std::uint8_t> room) {
    if (cancel.cancelled()) co_return ChunkRead{true};
    auto wait_cancel = cancel.wait();
    auto read = read_data_chunk_into(recv, clock, room);
    auto r = co_await (std::move(wait_cancel) || std::move(read));
    if (r.index() == 0) co_return ChunkRead{true};
    co_return ChunkRead{false, std::move(std::get<1>(r))};
}

// A large file's chunks are gathered into batches of at least 2 MiB, each written to the part
// file by one call: few large writes cost the disk and the processor less than many small ones,
// and a batch that starts on a block boundary in memory and in the file can go to the disk
// directly. A smaller file's chunks are written one by one, as they come. A batch short of its
// goal always has room for one more chunk of the largest size.
constexpr std::size_t kBatchBytes = std::size_t{2} << 20;

struct Batching {
    std::size_t goal;       // a batch is written once it holds this many bytes
    std::size_t alignment;  // it is written up to the last multiple of this; the rest starts the next
    std::size_t room() const { return goal + kMaxChunkBytes; }
};

// How the reading of one batch ended.
struct BatchRead {
    bool cancelled = false;
    std::optional<ReceiveFailure> failure;  // Interrupted or SizeMismatch
    bool ended = false;                     // the end-of-data marker came
    std::size_t filled = 0;                 // bytes in the batch
};

// Reads chunks into `batch` after its first `filled` bytes until it holds the batch's goal or the
// end-of-data marker comes. `total` counts the bytes accepted against the announced `size`; a
// chunk that would pass it is refused before it counts. Each accepted chunk is reported.
asio::awaitable<BatchRead> fill_batch(net::stream::RecvStream& recv, CancelReader& cancel, TaskClock& clock, Batching batching,
                                      AlignedBuffer& batch, std::size_t filled, std::uint64_t& total, std::uint64_t size,
                                      const ProgressFn& progress) {
    // Cancelled from outside (a failed write of the batch before): no further chunk is begun.
    const auto state = co_await asio::this_coro::cancellation_state;
    while (filled < batching.goal) {
        if (state.cancelled() != asio::cancellation_type::none) co_return BatchRead{false, ReceiveFailure::Interrupted, false, 0};
        auto got = co_await next_chunk(recv, cancel, clock, batch.span().subspan(filled));
        if (got.cancelled) co_return BatchRead{true, std::nullopt, false, 0};
        if (!got.read) co_return BatchRead{false, ReceiveFailure::Interrupted, false, 0};
        const std::size_t n = *got.read;
        if (n == 0) co_return BatchRead{false, std::nullopt, true, filled};
        const std::uint64_t next = total > UINT64_MAX - n ? UINT64_MAX : total + n;
        if (next > size) co_return BatchRead{false, ReceiveFailure::SizeMismatch, false, 0};
        total = next;
        filled += n;
        if (progress) progress(total);
    }
    co_return BatchRead{false, std::nullopt, false, filled};
}

// Writes `bytes` as data chunks of at most one piece each, the cancel flag looked at first at
// every chunk; `sent` counts the bytes written and goes to the progress callback after each.
asio::awaitable<std::optional<SendFailure>> send_pieces(net::stream::SendStream& send, CancelReader& cancel,
                                                       std::span<const std::uint8_t> bytes, const ProgressFn& progress,
                                                       std::uint64_t& sent) {
    for (std::size_t at = 0; at < bytes.size(); at += kSendPiece) {
        const auto piece = bytes.subspan(at, std::min(kSendPiece, bytes.size() - at));
        if (cancel.cancelled()) co_return SendFailure::Cancelled;
        auto wait_cancel = cancel.wait();
        auto write = write_data_chunk(send, piece);
        auto w = co_await (std::move(wait_cancel) || std::move(write));
        if (w.index() == 0) co_return SendFailure::Cancelled;
        if (!std::get<1>(w)) co_return SendFailure::WriteFailed;
        sent += piece.size();
        if (progress) progress(sent);
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<base::Result<std::string, SendFailure>> send_file_body(int fd, net::stream::SendStream& send, CancelReader& cancel,
                                                                 ProgressFn progress, std::uint64_t size,
                                                                 const FileServices* services) {
    // Two buffers of up to four pieces: the file is read and hashed into one while the pieces of
    // the other go out, so the disk, the digest and the stream work side by side.
    const std::size_t ahead = static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadAhead));
    std::vector<std::uint8_t> sending(ahead), reading(ahead);
    Sha256 sha;
    // The read and the digest of what was read, as one piece of blocking work; false when the
    // file ended early or could not be read.
    const auto read_job = [fd, &sha](std::span<std::uint8_t> into) {
        return [fd, &sha, into]() {
            std::size_t got = 0;
            while (got < into.size()) {
                const ssize_t r = ::read(fd, into.data() + got, into.size() - got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += static_cast<std::size_t>(r);
            }
            sha.update(into);
            return true;
        };
    };
    std::uint64_t read_total = 0;
    std::uint64_t sent = 0;
    std::size_t ready = 0;  // bytes read into `sending`
    if (size > 0) {
        if (cancel.cancelled()) co_return base::Err{SendFailure::Cancelled};
        auto first = off_network(services, read_job(std::span(sending.data(), ahead)));
        if (!co_await std::move(first)) co_return base::Err{SendFailure::ReadFailed};
        read_total = ready = ahead;
    }
    while (sent < size) {
        const std::size_t next = static_cast<std::size_t>(std::min<std::uint64_t>(size - read_total, kReadAhead));
        auto writing = send_pieces(send, cancel, std::span<const std::uint8_t>(sending.data(), ready), progress, sent);
        std::optional<SendFailure> failed;
        bool read_ok = true;
        if (next > 0) {
            auto read_next = off_network(services, read_job(std::span(reading.data(), next)));
            auto both = co_await (std::move(writing) && std::move(read_next));
            failed = std::get<0>(both);
            read_ok = std::get<1>(both);
        } else {
            failed = co_await std::move(writing);
        }
        // What went out first counts first: the pieces already read, then the read after them.
        if (failed) co_return base::Err{*failed};
        if (!read_ok) co_return base::Err{SendFailure::ReadFailed};
        std::swap(sending, reading);
        ready = next;
        read_total += next;
    }
    const auto digest = sha.finish();
    std::string hex = sha256_to_hex(digest);
    if (!co_await write_end_of_data(send)) co_return base::Err{SendFailure::WriteFailed};
    const Frame trailer = Trailer{hex};
    if (!co_await write_stream_frame(send, trailer)) co_return base::Err{SendFailure::WriteFailed};
    co_return hex;
}

asio::awaitable<base::Result<std::string, ReceiveFailure>> receive_file_data(net::stream::RecvStream& recv, PartFile& part,
                                                                       CancelReader& cancel, ProgressFn progress,
                                                                       std::uint64_t size, TaskClock& clock,
                                                                       const FileServices* services) {
    // Two batches: the one in `storing` is hashed and written while the next one is read into
    // `filling`. Every piece of work started is awaited before this returns.
    const bool large = size >= kBatchBytes;
    const bool direct = large && part.write_directly();
    const Batching batching{large ? kBatchBytes : 1, direct ? kDirectAlignment : 1};
    AlignedBuffer filling(batching.room()), storing(batching.room());
    std::size_t filled = 0;    // bytes in `filling`
    std::size_t to_store = 0;  // bytes at the start of `storing` still to be hashed and written
    Sha256 sha;
    std::uint64_t total = 0;  // bytes accepted against the announced size
    const auto store_job = [&sha, &part](std::span<const std::uint8_t> bytes) {
        return [&sha, &part, bytes]() {
            sha.update(bytes);
            return part.write(bytes).has_value();
        };
    };
    for (;;) {
        BatchRead got;
        if (to_store > 0) {
            auto writing = store_or_throw(services, store_job(std::span<const std::uint8_t>(storing.data(), to_store)));
            auto reading = fill_batch(recv, cancel, clock, batching, filling, filled, total, size, progress);
            bool write_failed = false;
            try {
                got = co_await (std::move(writing) && std::move(reading));
            } catch (const HeldWriteFailed&) {
                write_failed = true;  // the read was cancelled and has ended
            }
            // A failed write of the earlier batch counts first, as it happened first.
            if (write_failed) co_return base::Err{ReceiveFailure::WriteFailed};
            to_store = 0;
        } else {
            auto reading = fill_batch(recv, cancel, clock, batching, filling, filled, total, size, progress);
            got = co_await std::move(reading);
        }
        if (got.cancelled) co_return base::Err{ReceiveFailure::Cancelled};
        if (got.failure) co_return base::Err{*got.failure};
        filled = got.filled;
        if (got.ended) break;
        // The bytes after the last boundary start the next batch, so that every batch also
        // starts on a boundary of the file.
        const std::size_t whole = filled - filled % batching.alignment;
        std::memcpy(storing.data(), filling.data() + whole, filled - whole);
        std::swap(filling, storing);
        to_store = whole;
        filled -= whole;
    }
    if (filled > 0) {
        auto writing = off_network(services, store_job(std::span<const std::uint8_t>(filling.data(), filled)));
        if (!co_await std::move(writing)) co_return base::Err{ReceiveFailure::WriteFailed};
    }
    if (total != size) co_return base::Err{ReceiveFailure::SizeMismatch};
    if (cancel.cancelled()) co_return base::Err{ReceiveFailure::Cancelled};
    auto wait_cancel = cancel.wait();
    auto read = read_stream_frame(recv, clock);
    auto f = co_await (std::move(wait_cancel) || std::move(read));
    if (f.index() == 0) co_return base::Err{ReceiveFailure::Cancelled};
    auto& frame = std::get<1>(f);
    if (!frame) co_return base::Err{ReceiveFailure::Interrupted};
    const auto* trailer = std::get_if<Trailer>(&*frame);
    if (!trailer) co_return base::Err{ReceiveFailure::Interrupted};
    const auto digest = sha.finish();
    std::string hex = sha256_to_hex(digest);
    if (!trailer_digest_matches(hex, trailer->sha256)) co_return base::Err{ReceiveFailure::Corrupt};
    co_return hex;
}

}  // namespace ryn::files
