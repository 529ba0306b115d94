/*
 * Runs the two halves of a file transfer, send_file_body and receive_file_data, against each other
 * or against senders written by hand, over an in-memory pipe. The sending side reads a descriptor
 * and puts out data chunks, an end marker and a trailer with the SHA-256 digest; the receiving
 * side writes into a part file that finish() turns into the named file. Everything runs on the
 * fixture's one io_context: run() drives it with a virtual clock until a task has its result,
 * while io.restart() and io.poll() run just what is ready, showing that a task still waits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/digest.hpp"
#include "files/file_body.hpp"
#include "net/stream/memory_stream.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "testing/recording_disk.hpp"
#include "testing/run_coro.hpp"
#include "testing/virtual_clock.hpp"
#include "testing/x11/x_required.hpp"

namespace ryn::files {
namespace {

namespace fs = std::filesystem;

// Bytes that never repeat: a batch's bytes written in the wrong place cannot happen to match.
std::vector<std::uint8_t> pattern(std::size_t n) { return ryn::testing::pattern_bytes(n); }

std::string hex_of(const std::vector<std::uint8_t>& bytes) { return ryn::testing::sha256_hex(bytes); }

// gtest builds a new fixture for each test, so no test sees the folder, the loop or the clock time
// of another.
class FileBody : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal. A fatal failure here keeps the test body from running.
        char tmpl[] = "/tmp/ryn-body-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    // Returns an open descriptor that the caller has to close. The file name is fixed, so a second
    // call truncates and rewrites the same src.bin: one source at a time.
    int source_file(const std::vector<std::uint8_t>& bytes) {
        const auto p = root / "src.bin";
        // The stream is a temporary, destroyed at the end of this statement; that flushes and
        // closes it, so the open below already sees all the bytes.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    }

    // Drives the loop until the task has left its result in `out`. The limit is one hour of the
    // virtual clock, not of real time, so a task that hangs ends in an exception instead of a
    // stuck test. Other tasks spawned on the same loop advance along with this one.
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        ryn::testing::spawn_into(io, std::move(task), out);
        clock.run_until(io, clock.now() + std::chrono::hours(1), [&] { return out.has_value(); });
        if (!out) throw std::runtime_error("task did not finish");
        return std::move(*out);
    }

    asio::io_context io;
    ryn::testing::VirtualTaskClock clock;
    fs::path root;
};

TEST_F(FileBody, SizesAcrossChunkBoundariesArriveWhole) {
    // In place, and with the file work handed to a blocking executor (here the test's own loop,
    // so the order of events stays fixed) while the receiver reads the next chunk.
    const FileServices services{io.get_executor(), nullptr, nullptr, {}};
    // The braced list needs one element type, hence the cast of the null pointer. Two modes times
    // seven sizes make 14 transfers, among them the empty file, one exact piece, and one byte over
    // a piece.
    for (const FileServices* with : {static_cast<const FileServices*>(nullptr), &services})
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kSendPiece, kSendPiece + 1, (std::size_t{1} << 20) + 1,
                             std::size_t{2} << 20, (std::size_t{5} << 20) + 4097}) {
        const auto bytes = pattern(size);
        const int fd = source_file(bytes);
        // The larger files do not fit into 300000 bytes, so the sender has to wait for the
        // receiver in between. Reads of at most 70000 bytes do not line up with the sender's
        // pieces, so a chunk has to be put together from several reads.
        auto pipe = net::stream::make_memory_pipe(io.get_executor(), {.capacity = 300000, .max_read_chunk = 70000});
        auto [writer, reader] = make_cancel_signal();
        auto [w2, r2] = make_cancel_signal();
        auto part = create_part_file((root / "in").string(), "out.bin", size, [](int) { return std::nullopt; });
        ASSERT_TRUE(part);
        std::vector<std::uint64_t> progress;
        std::optional<base::Result<std::string, SendFailure>> sent;
        // Only the receiver is awaited. The sender moves forward on the same loop, and `sent` must
        // be filled by the time the receiver has its digest, because the receiver cannot finish
        // without the trailer that the sender writes last.
        ryn::testing::spawn_into(io, send_file_body(fd, *pipe.send, reader, nullptr, size, with), sent);
        auto got = run(receive_file_data(*pipe.recv, *part, r2, [&](std::uint64_t n) { progress.push_back(n); }, size, clock, with));
        ASSERT_TRUE(sent && *sent);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, hex_of(bytes));
        EXPECT_EQ(**sent, hex_of(bytes));
        // An empty file need not report any progress, and back() on an empty vector is undefined.
        if (size) {
            EXPECT_EQ(progress.back(), size);
        }
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        ASSERT_TRUE(part->finish("out.bin"));
        EXPECT_TRUE(ryn::testing::read_file(root / "in" / "out.bin") == bytes) << size;
        // The next round reads the same path, so this round's file must be gone or a stale one
        // could be compared.
        fs::remove(root / "in" / "out.bin");
        ::close(fd);
    }
}

TEST_F(FileBody, LongTransferKeepsTheCancelFlagsSmall) {
    // Every chunk races a cancel wait against the stream; the waits that lost must not pile up
    // on the flags while the transfer runs, on either side.
    const std::size_t size = kSendPiece * 64 + 5;
    const auto bytes = pattern(size);
    const int fd = source_file(bytes);
    auto pipe = net::stream::make_memory_pipe(io.get_executor(), {.capacity = 300000, .max_read_chunk = 70000});
    auto [send_writer, send_reader] = make_cancel_signal();
    auto [recv_writer, recv_reader] = make_cancel_signal();
    auto part = create_part_file((root / "in").string(), "long.bin", size, [](int) { return std::nullopt; });
    ASSERT_TRUE(part);
    std::size_t most = 0;
    std::size_t samples = 0;
    // Named: the transfers keep a reference to it while they run.
    const ProgressFn sample = [&, &sends = send_reader, &receives = recv_reader](std::uint64_t) {
        most = std::max({most, sends.waiter_entries(), receives.waiter_entries()});
        ++samples;
    };
    std::optional<base::Result<std::string, SendFailure>> sent;
    ryn::testing::spawn_into(io, send_file_body(fd, *pipe.send, send_reader, sample, size, nullptr), sent);
    auto got = run(receive_file_data(*pipe.recv, *part, recv_reader, sample, size, clock, nullptr));
    ASSERT_TRUE(sent && *sent);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hex_of(bytes));
    // With one report per chunk the two sides make 2 * 65 = 130 samples. The lower bound shows
    // that the peak below was watched during the whole run and is not small just because nobody
    // looked.
    EXPECT_GE(samples, 128u);
    // The bound is a constant and not a function of the 65 chunks: that is what tells waits that
    // are cleaned up from waits that pile up.
    EXPECT_LE(most, 2u);
    EXPECT_LE(send_reader.waiter_entries(), 1u);
    EXPECT_LE(recv_reader.waiter_entries(), 1u);
    // The digest already covers the content here, so the part is dropped without ever getting its
    // final name.
    part->discard();
    ::close(fd);
}

TEST_F(FileBody, ALargeFileInChunksOfAnySizeArrivesWhole) {
    // A large file is written in batches that start on block boundaries; chunks of other sizes
    // than the sender's own leave the rest of a batch, after its last boundary, to the next one.
    // The batches go to the disk directly, also when the disk refuses that after the first batch
    // (a device with larger blocks than ours), and the file on disk holds every byte in order.
    const std::size_t size = (std::size_t{5} << 20) + 3;
    const auto bytes = pattern(size);
    const FileServices services{io.get_executor(), nullptr, nullptr, {}};
    for (const FileServices* with : {static_cast<const FileServices*>(nullptr), &services})
    for (const bool refused : {false, true})
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{100003}, kMaxChunkBytes}) {
        // Each of the two modes therefore runs three rounds with direct writes allowed and one
        // with them refused, eight transfers in all.
        if (refused && chunk != 100003) continue;  // one size off the boundaries shows a refusal
        SCOPED_TRACE(::testing::Message() << "chunks of " << chunk << (with ? ", on the pool" : ", in place")
                                          << (refused ? ", direct writes refused after the first" : ""));
        auto pipe = net::stream::make_memory_pipe(io.get_executor(), {.capacity = 300000, .max_read_chunk = 70000});
        // The coroutine reaches its captures through this closure object, so the closure must
        // outlive it. As a named local it lasts until the end of the round; a lambda called as a
        // temporary would be gone at the first suspension.
        auto sender = [&]() -> asio::awaitable<bool> {
            for (std::size_t at = 0; at < size; at += chunk) {
                const auto n = std::min(chunk, size - at);
                if (!co_await write_data_chunk(*pipe.send, std::span(bytes.data() + at, n))) co_return false;
            }
            (void)co_await write_end_of_data(*pipe.send);
            const Frame trailer = Trailer{hex_of(bytes)};
            co_return (co_await write_stream_frame(*pipe.send, trailer)).has_value();
        };
        std::optional<bool> sent;
        ryn::testing::spawn_into(io, sender(), sent);
        testing::RecordingDisk disk;
        // The first direct write goes through and the second is refused, so the switch to ordinary
        // writes happens with part of the file already on disk.
        if (refused) disk.refuse_direct_writes_after(1);
        auto part = create_part_file((root / "in").string(), "big.bin", size, [](int) { return std::nullopt; }, {}, disk.calls());
        ASSERT_TRUE(part);
        auto [w, r] = make_cancel_signal();
        std::vector<std::uint64_t> progress;
        auto got = run(receive_file_data(*pipe.recv, *part, r, [&](std::uint64_t n) { progress.push_back(n); }, size, clock, with));
        ASSERT_TRUE(sent && *sent) << chunk;
        ASSERT_TRUE(got) << chunk;
        EXPECT_EQ(*got, hex_of(bytes));
        // The division rounds up: for chunks of 100003 bytes, (5242883 + 100002) / 100003 = 53,
        // that is 52 full chunks and a last one of 42727 bytes. Gathering chunks into batches must
        // not reduce the number of reports.
        EXPECT_EQ(progress.size(), (size + chunk - 1) / chunk) << "once per chunk";
        EXPECT_EQ(progress.back(), size);
        if (disk.direct_writes() == 0) {
            // Without direct writes the batches need no boundaries and nothing here is tried.
            if (ryn::testing::running_in_ci()) FAIL() << "needed under CI (CI=true): direct writes in " << root;
            GTEST_SKIP() << "no direct writes in " << root;
        }
        // Exactly one refusal: after it the part file must not try a direct write again for the
        // remaining batches.
        EXPECT_EQ(disk.refused_direct_writes(), refused ? 1u : 0u);
        ASSERT_TRUE(part->sync());
        ASSERT_TRUE(part->finish("big.bin"));
        EXPECT_TRUE(ryn::testing::read_file(root / "in" / "big.bin") == bytes);
        fs::remove(root / "in" / "big.bin");
    }
}

// A sender that writes the records by hand, to see how the receiver judges them.
struct Script {
    std::string what;
    // Goes both to the part file and to the receiver, independently of how many bytes the chunks
    // really hold.
    std::uint64_t announced;
    std::vector<std::vector<std::uint8_t>> chunks;
    bool end_marker = true;
    std::optional<std::string> trailer;  // none: stream finishes without a trailer
    ReceiveFailure failure;
};

TEST_F(FileBody, ReceiverRefusesWhatDoesNotAddUp) {
    const std::vector<std::uint8_t> three = {1, 2, 3};
    // Each row breaks one thing. In the size rows the digest is right for the three bytes sent, so
    // only the count can cause the refusal: three bytes against 2 announced is too many, against 4
    // too few. In the digest rows the count is right, and substr(1) shortens the 64 digits to 63.
    const std::vector<Script> scripts = {
        {"one byte more than announced", 2, {three}, true, hex_of(three), ReceiveFailure::SizeMismatch},
        {"fewer bytes at the end", 4, {three}, true, hex_of(three), ReceiveFailure::SizeMismatch},
        {"digest of other bytes", 3, {three}, true, hex_of({1, 2, 4}), ReceiveFailure::Corrupt},
        {"digest of 63 digits", 3, {three}, true, hex_of(three).substr(1), ReceiveFailure::Corrupt},
        {"finished after the end marker", 3, {three}, true, std::nullopt, ReceiveFailure::Interrupted},
        {"finished without end marker", 3, {three}, false, std::nullopt, ReceiveFailure::Interrupted},
    };
    for (const auto& s : scripts) {
        auto pipe = net::stream::make_memory_pipe(io.get_executor());
        auto sender = [&]() -> asio::awaitable<bool> {
            for (const auto& c : s.chunks) (void)co_await write_data_chunk(*pipe.send, c);
            if (s.end_marker) (void)co_await write_end_of_data(*pipe.send);
            if (s.trailer) {
                const Frame trailer = Trailer{*s.trailer};
                (void)co_await write_stream_frame(*pipe.send, trailer);
            }
            // Without this the rows that have no trailer would leave the receiver waiting for
            // more; the finished stream is what turns the wait into Interrupted.
            pipe.send->finish();
            co_return true;
        };
        std::optional<bool> done;
        ryn::testing::spawn_into(io, sender(), done);
        auto part = create_part_file((root / "in").string(), "x", s.announced, [](int) { return std::nullopt; });
        ASSERT_TRUE(part);
        auto [w, r] = make_cancel_signal();
        auto got = run(receive_file_data(*pipe.recv, *part, r, nullptr, s.announced, clock));
        ASSERT_FALSE(got) << s.what;
        EXPECT_EQ(got.error(), s.failure) << s.what;
        part->discard();
    }
    // Looks at all six rounds together: neither a discarded part nor a refused file may remain in
    // the folder.
    EXPECT_TRUE(fs::is_empty(root / "in"));
}

TEST_F(FileBody, AFailedWriteEndsTheReceiveAlsoWithTheNextChunkUnderWay) {
    // A part file on a full disk: every write fails with ENOSPC. A small file's chunks are
    // written one by one; a large file's once 2 MiB have gathered, and the sender here stops
    // right after those (or after one chunk more).
    struct Case {
        std::size_t chunk;
        std::size_t before_write;  // chunks that make the first write
        std::uint64_t announced;
    };
    // The small case announces 2000 bytes in chunks of 1000 and fails at the first chunk. The
    // large case announces eight maximal chunks and reaches its first write after two, so in both
    // the file is still incomplete when the write fails.
    const Case cases[] = {{1000, 1, 2000}, {kMaxChunkBytes, 2, 8 * kMaxChunkBytes}};
    const FileServices services{io.get_executor(), nullptr, nullptr, {}};
    for (const auto& c : cases)
    for (const FileServices* with : {static_cast<const FileServices*>(nullptr), &services}) {
        for (bool more_follow : {false, true}) {
            const std::vector<std::uint8_t> chunk(c.chunk, 7);
            // At most three chunks are sent, so they fit without a reader and the sender never
            // blocks on flow control.
            auto pipe = net::stream::make_memory_pipe(io.get_executor(), {.capacity = 4 * kMaxChunkBytes});
            auto sender = [&]() -> asio::awaitable<bool> {
                for (std::size_t i = 0; i < c.before_write; ++i) (void)co_await write_data_chunk(*pipe.send, chunk);
                if (more_follow) (void)co_await write_data_chunk(*pipe.send, chunk);
                // No end marker: a receiver that waited for one would wait for ever.
                co_return true;
            };
            std::optional<bool> done;
            ryn::testing::spawn_into(io, sender(), done);
            fs::create_directories(root / "in");
            const int folder = ::open((root / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(full, 0);
            // Built directly from descriptors instead of through create_part_file, so that the
            // writes go to /dev/full. No file with this name is ever created in the folder.
            PartFile part(folder, (root / "in").string(), full, "never-made.ryn-part");
            auto [w, r] = make_cancel_signal();
            std::optional<base::Result<std::string, ReceiveFailure>> got;
            ryn::testing::spawn_into(io, receive_file_data(*pipe.recv, part, r, nullptr, c.announced, clock, with), got);
            // An io_context that has run out of work stays stopped, and poll() would return at
            // once without restart(). No clock time passes here, so a result after the poll means
            // that the failed write itself ended the receive and not a timeout.
            io.restart();
            io.poll();
            ASSERT_TRUE(got) << c.chunk << " " << more_follow;
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error(), ReceiveFailure::WriteFailed) << c.chunk << " " << more_follow;
        }
    }
}

TEST_F(FileBody, UpperCaseDigestIsAccepted) {
    auto pipe = net::stream::make_memory_pipe(io.get_executor());
    const std::vector<std::uint8_t> bytes = {9};
    std::string upper = hex_of(bytes);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto sender = [&]() -> asio::awaitable<bool> {
        (void)co_await write_data_chunk(*pipe.send, bytes);
        (void)co_await write_end_of_data(*pipe.send);
        const Frame trailer = Trailer{upper};
        (void)co_await write_stream_frame(*pipe.send, trailer);
        co_return true;
    };
    std::optional<bool> done;
    ryn::testing::spawn_into(io, sender(), done);
    auto part = create_part_file((root / "in").string(), "x", 1, [](int) { return std::nullopt; });
    auto [w, r] = make_cancel_signal();
    auto got = run(receive_file_data(*pipe.recv, *part, r, nullptr, 1, clock));
    ASSERT_TRUE(got);
    // The receiver returns the digest in the spelling of hex_of, not the upper-case text from the
    // trailer.
    EXPECT_EQ(*got, hex_of(bytes));
}

TEST_F(FileBody, CancelWinsWhileWaitingForAChunkOrTheTrailer) {
    for (bool before_trailer : {false, true}) {
        auto pipe = net::stream::make_memory_pipe(io.get_executor());
        auto part = create_part_file((root / "in").string(), "x", 0, [](int) { return std::nullopt; });
        auto [w, r] = make_cancel_signal();
        // With the end marker already in the pipe the receiver gets past the data, zero bytes as
        // announced, and waits for the trailer. Without it the receiver waits for the first chunk.
        if (before_trailer) {
            ASSERT_TRUE(run(write_end_of_data(*pipe.send)));
        }
        std::optional<base::Result<std::string, ReceiveFailure>> got;
        ryn::testing::spawn_into(io, receive_file_data(*pipe.recv, *part, r, nullptr, 0, clock), got);
        io.restart();
        io.poll();
        // Shows that the receiver is really waiting; otherwise the cancel below would prove
        // nothing.
        EXPECT_FALSE(got);
        w.cancel();
        io.restart();
        io.poll();
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error(), ReceiveFailure::Cancelled);
    }
}

TEST_F(FileBody, SenderStopsOnCancelAndOnAShrunkenFile) {
    const auto bytes = pattern(kSendPiece * 3);
    {
        const int fd = source_file(bytes);
        // A pipe of 1000 bytes that nobody reads cannot take even one piece, so the sender is
        // stuck inside a write when the cancel comes.
        auto pipe = net::stream::make_memory_pipe(io.get_executor(), {.capacity = 1000});
        auto [w, r] = make_cancel_signal();
        std::optional<base::Result<std::string, SendFailure>> sent;
        ryn::testing::spawn_into(io, send_file_body(fd, *pipe.send, r, nullptr, bytes.size()), sent);
        io.restart();
        io.poll();
        EXPECT_FALSE(sent) << "blocked on the pipe's flow control";
        w.cancel();
        io.restart();
        io.poll();
        ASSERT_TRUE(sent);
        ASSERT_FALSE(*sent);
        EXPECT_EQ(sent->error(), SendFailure::Cancelled);
        ::close(fd);
    }
    // A file shorter than announced: within the first megabyte read, or after it went out.
    for (const std::size_t length : {kSendPiece * 3, kReadAhead + kSendPiece}) {
        const auto shorter = pattern(length);
        const int fd = source_file(shorter);
        // Nobody reads this pipe either, so it must hold everything the sender puts out before it
        // meets the end of the file. The announced size is one byte more than the file has.
        auto pipe = net::stream::make_memory_pipe(io.get_executor(), {.capacity = 4 * kReadAhead});
        auto [w, r] = make_cancel_signal();
        auto sent = run(send_file_body(fd, *pipe.send, r, nullptr, shorter.size() + 1));
        ASSERT_FALSE(sent) << length;
        EXPECT_EQ(sent.error(), SendFailure::ReadFailed) << length;
        ::close(fd);
    }
}

TEST_F(FileBody, WritersGoneIsNoCancel) {
    auto pipe = net::stream::make_memory_pipe(io.get_executor());
    auto part = create_part_file((root / "in").string(), "x", 1, [](int) { return std::nullopt; });
    auto [w, r] = make_cancel_signal();
    // Drops the writing end without cancelling. A wait for the cancel must not take this for a
    // cancel, so the receive stays pending until the connection is lost and then reports
    // Interrupted, not Cancelled.
    w.release();
    std::optional<base::Result<std::string, ReceiveFailure>> got;
    ryn::testing::spawn_into(io, receive_file_data(*pipe.recv, *part, r, nullptr, 1, clock), got);
    io.restart();
    io.poll();
    EXPECT_FALSE(got);
    lose_connection(*pipe.state);
    io.restart();
    io.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error(), ReceiveFailure::Interrupted);
}

}  // namespace
}  // namespace ryn::files
