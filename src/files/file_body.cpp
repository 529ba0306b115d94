#include "files/file_body.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/digest.hpp"

namespace ryn::files {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Result<std::string, SendFailure>> send_file_body(int fd, stream::SendStream& send, CancelReader& cancel,
                                                                 const ProgressFn& progress, std::uint64_t size) {
    std::vector<std::uint8_t> buffer(kSendPiece);
    Sha256 sha;
    std::uint64_t sent = 0;
    while (sent < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, kSendPiece));
        if (cancel.cancelled()) co_return Err{SendFailure::Cancelled};
        ssize_t r = 0;
        do {
            r = ::read(fd, buffer.data(), n);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) co_return Err{SendFailure::ReadFailed};
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(r));
        sha.update(piece);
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
                                                                       CancelReader& cancel, const ProgressFn& progress,
                                                                       std::uint64_t size, TaskClock& clock) {
    std::vector<std::uint8_t> buffer;
    Sha256 sha;
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.cancelled()) co_return Err{ReceiveFailure::Cancelled};
        auto wait_cancel = cancel.wait();
        auto read = read_data_chunk_into(recv, clock, buffer);
        auto r = co_await (std::move(wait_cancel) || std::move(read));
        if (r.index() == 0) co_return Err{ReceiveFailure::Cancelled};
        auto& chunk = std::get<1>(r);
        if (!chunk) co_return Err{ReceiveFailure::Interrupted};
        const std::size_t n = *chunk;
        if (n == 0) break;
        const std::uint64_t next = total > UINT64_MAX - n ? UINT64_MAX : total + n;
        if (next > size) co_return Err{ReceiveFailure::SizeMismatch};
        const std::span<const std::uint8_t> bytes(buffer.data(), n);
        sha.update(bytes);
        if (!part.write(bytes)) co_return Err{ReceiveFailure::WriteFailed};
        total = next;
        if (progress) progress(total);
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
