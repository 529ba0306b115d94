#pragma once
// The data part of a download or an upload, shared by both ends: the sender reads and hashes the
// file 1 MiB at a time and writes it as data chunks of 256 KiB pieces, then the end-of-data
// marker and the trailer; the receiver checks every chunk against the announced size, hashes and
// writes it to the part file, and compares the trailer's digest. Both look at the cancel flag
// first at every wait. The receiver gathers a large file's chunks into batches of 2 MiB that go
// to the disk directly, past the page cache, where the file system allows it; its progress counts
// the bytes received and checked, which reach the part file with their batch.
//
// With the side's services, the file reads, writes and hashing run on the blocking pool, never on
// the network threads (a slow disk must not hold up the session's control messages); the sender
// reads the next megabyte while the last goes out, and the receiver writes one batch while it
// reads the next. Without them that work runs in place.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "files/cancel_signal.hpp"
#include "files/file_streams.hpp"
#include "files/received_file.hpp"
#include "files/stream_io.hpp"

namespace ryn::files {

inline constexpr std::size_t kSendPiece = 262144;  // 256 KiB
// The sender reads this much ahead (four pieces) in one piece of blocking work.
inline constexpr std::size_t kReadAhead = 4 * kSendPiece;

// Called with the count of bytes moved so far, after every chunk. The tasks below keep their own
// copy: a task may be started now and run after the caller's argument is gone.
using ProgressFn = std::function<void(std::uint64_t)>;

enum class SendFailure { Cancelled, ReadFailed, WriteFailed };

// Sends exactly `size` bytes of the open file `fd` from its current position. The digest text.
asio::awaitable<base::Result<std::string, SendFailure>> send_file_body(int fd, net::stream::SendStream& send, CancelReader& cancel,
                                                                 ProgressFn progress, std::uint64_t size,
                                                                 const FileServices* services = nullptr);

enum class ReceiveFailure { Cancelled, Interrupted, SizeMismatch, Corrupt, WriteFailed };

// Receives the data chunks, the end-of-data marker and the trailer into `part`. The digest text
// (our own lower-case digits).
asio::awaitable<base::Result<std::string, ReceiveFailure>> receive_file_data(net::stream::RecvStream& recv, PartFile& part,
                                                                       CancelReader& cancel, ProgressFn progress,
                                                                       std::uint64_t size, TaskClock& clock,
                                                                       const FileServices* services = nullptr);

}  // namespace ryn::files
