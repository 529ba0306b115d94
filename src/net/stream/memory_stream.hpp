#pragma once
// An in-memory byte pipe for tests: a SendStream and a RecvStream joined by a buffer. The sender
// can finish or reset the stream, the receiver can stop it, the whole "connection" can be lost,
// and reads can be split at arbitrary sizes to mimic how a transport delivers data.
//
// Both halves must be used from one single-threaded executor (the usual test io_context).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/stream/byte_stream.hpp"

namespace ryn::net::stream {

struct MemoryPipeOptions {
    // Bytes the pipe buffers before write_all waits for the reader (flow control).
    std::size_t capacity = SIZE_MAX;
    // Largest number of bytes one read_some returns.
    std::size_t max_read_chunk = SIZE_MAX;
};

struct MemoryPipeState;

class MemorySendStream final : public SendStream {
public:
    explicit MemorySendStream(std::shared_ptr<MemoryPipeState> state) : state_(std::move(state)) {}
    // Dropping the sender finishes the stream (unless it was reset).
    ~MemorySendStream() override;

    asio::awaitable<base::Status<StreamError>> write_all(std::span<const std::uint8_t> bytes) override;

    // Ends the stream cleanly: the reader gets the buffered bytes, then 0.
    void finish();
    // Abandons the stream with an application code: the reader fails with reset_by_peer.
    void reset(std::uint64_t code);
    // Total bytes accepted so far.
    std::size_t bytes_written() const;

private:
    std::shared_ptr<MemoryPipeState> state_;
};

class MemoryRecvStream final : public RecvStream {
public:
    explicit MemoryRecvStream(std::shared_ptr<MemoryPipeState> state) : state_(std::move(state)) {}
    // Dropping the receiver stops the stream with code 0.
    ~MemoryRecvStream() override;

    asio::awaitable<base::Result<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buffer) override;

    // Asks the sender to stop: its writes fail with stopped_by_peer and `code`.
    void stop(std::uint64_t code);
    // Sizes of the reads to come, in order: each read_some returns at most the next size (then
    // max_read_chunk applies again).
    void split_reads(std::vector<std::size_t> sizes);
    // Buffer sizes of every read_some call so far, for checking how a reader asked for data.
    const std::vector<std::size_t>& read_requests() const;
    // Bytes written but not read yet.
    std::size_t buffered() const;

private:
    std::shared_ptr<MemoryPipeState> state_;
};

struct MemoryPipe {
    std::unique_ptr<MemorySendStream> send;
    std::unique_ptr<MemoryRecvStream> recv;
    std::shared_ptr<MemoryPipeState> state;
};

MemoryPipe make_memory_pipe(asio::any_io_executor executor, MemoryPipeOptions options = {});

// Makes every pending and later operation on both halves fail with connection_lost.
void lose_connection(MemoryPipeState& state);

// Makes every pending and later operation on both halves fail with `error` (for the failures a
// transport reports that the pipe has no cause of its own for, such as rejected early data).
void inject_failure(MemoryPipeState& state, StreamError error);

// A bidirectional pair of pipes, as two ends of one stream: a.send feeds b.recv and b.send feeds
// a.recv.
struct MemoryDuplex {
    MemoryPipe a_to_b;
    MemoryPipe b_to_a;
};
MemoryDuplex make_memory_duplex(asio::any_io_executor executor, MemoryPipeOptions options = {});

}  // namespace ryn::net::stream
