/*
 * Runs whole downloads and uploads between a host and a viewer over a loopback connection and then
 * checks what reached the disk, the viewer and the event list. Requests enter through
 * SessionFileRequests::handle. A download is answered on a stream opened by the host; an upload
 * needs an accepted offer first, then a stream from the viewer with the same id, and its result
 * comes back on another stream. The tests write or read the viewer's side by hand with receive_one
 * and upload_by_hand. The registry's slots, counters and offers, shared by its sessions, must be
 * empty again at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "files/file_body.hpp"
#include "files/host/download_sender.hpp"
#include "files/host/session_requests.hpp"
#include "files/host/share_access.hpp"
#include "files/host/upload_receiver.hpp"
#include "files/name_rules.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "testing/process/private_mounts.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::files::host {
namespace {

using namespace ryn::testing;
using namespace std::chrono_literals;

// The share and `outside` are neighbours in one temporary folder. secret.txt is the marker: its
// bytes must never reach the viewer, and nothing may be added beside it.
class HostTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        share = tmp.path() / "share";
        outside = tmp.path() / "outside";
        fs::create_directories(share);
        fs::create_directories(outside);
        write_file(outside / "secret.txt", secret);
    }
    // Reads `share` at the time of the call, so a test can point it to another volume first. The
    // default probe gives no number for the free space, and the transfers go ahead all the same.
    // The registry works out incoming_dir itself, which is why the folder is made only after it
    // exists.
    std::shared_ptr<TransferRegistry> make_registry(FreeSpaceProbe probe = [](int) { return std::nullopt; }) {
        TransferRegistry::Config c;
        c.share_dir = share.string();
        c.services = FileServices{pool.get_executor(), clock, std::move(probe), {}};
        c.events = [this](FileActivity e) {
            std::lock_guard lock(mu);
            events.push_back(std::move(e));
            return true;
        };
        auto reg = std::make_shared<TransferRegistry>(std::move(c));
        fs::create_directories(reg->incoming_dir);
        return reg;
    }
    std::vector<FileActivity> taken_events() {
        std::lock_guard lock(mu);
        // Leaves the list empty, so a test that loops over cases counts only the events of the
        // current one.
        return std::exchange(events, {});
    }

    // Waits (real time, bounded) until the host reported `n` transfers: a download is reported
    // once the viewer has said whether it took the file.
    asio::awaitable<void> wait_events(std::size_t n) {
        // The lock is taken and released within each count, never held across a co_await, so the
        // host's threads can report in between.
        const auto count = [&] {
            std::lock_guard lock(mu);
            return events.size();
        };
        // 600 rounds of 10 ms are about six seconds. Running out is not reported here; the caller
        // sees it in the number of events.
        for (int i = 0; i < 600 && count() < n; ++i) co_await ryn::testing::sleep_for(10ms);
    }

    // What the viewer gets for one download request: the header and the body, or the refusal.
    // Having read it all, the viewer says it took the file, as the program's viewer does once the
    // file is saved: it finishes its half of the stream.
    struct Received {
        std::optional<DownloadHeader> header;
        std::optional<DownloadErrorHeader> refusal;
        ReadBody body;
    };
    // If the stream or its first frame does not arrive, both header and refusal stay empty, so a
    // test has to check the one it expects before using it.
    asio::awaitable<Received> receive_one(net::quic::Connection& viewer) {
        Received out;
        auto stream = co_await viewer.accept_bi();
        if (!stream) co_return out;
        auto frame = co_await read_stream_frame(stream->recv, *clock);
        if (!frame) co_return out;
        const auto& h = std::get<StreamHeader>(*frame);
        if (auto* d = std::get_if<DownloadHeader>(&h)) {
            out.header = *d;
            out.body = co_await read_body(stream->recv, *clock);
        } else {
            out.refusal = std::get<DownloadErrorHeader>(h);
        }
        (void)stream->send.finish();
        co_return out;
    }

    // Writes an upload stream by hand (header, data in 256 KiB chunks, marker, trailer) and
    // waits for the host's UploadResult; none when the host stopped the stream or sent nothing.
    // Arguments by reference: g++ 12 may destroy a by-value temporary of a co_await expression twice.
    asio::awaitable<std::optional<UploadResultHeader>> upload_by_hand(net::quic::Connection& viewer, std::uint32_t id,
                                                                      const std::string& name, std::span<const std::uint8_t> bytes,
                                                                      const std::optional<std::string>& digest = std::nullopt) {
        // The host may stop the stream early, for example when it refuses the upload. A failed
        // write then skips all later ones, but the answer is still awaited, because the host sends
        // it on a stream of its own.
        auto stream = co_await viewer.open_bi();
        if (!stream) co_return std::nullopt;
        const Frame header = StreamHeader{UploadHeader{id, name, bytes.size()}};
        bool written = bool(co_await write_stream_frame(stream->send, header));
        for (std::size_t i = 0; written && i < bytes.size(); i += kSendPiece) {
            const auto piece = bytes.subspan(i, std::min(kSendPiece, bytes.size() - i));
            written = bool(co_await write_data_chunk(stream->send, piece));
        }
        if (written) written = bool(co_await write_end_of_data(stream->send));
        // A digest given by the caller replaces the right one, to play a file damaged on its way.
        const Frame trailer = Trailer{digest ? *digest : sha256_hex(bytes)};
        if (written) written = bool(co_await write_stream_frame(stream->send, trailer));
        if (written) (void)stream->send.finish();
        auto accept = viewer.accept_bi();
        // Bounded, because a stream that matches no offer gets no answer at all. The outer
        // optional is empty after the timeout, the inner value when the connection could not give
        // a stream.
        auto answer = co_await ryn::testing::within(std::move(accept), 1500ms);
        if (!answer || !*answer) co_return std::nullopt;
        auto frame = co_await read_stream_frame((*answer)->recv, *clock);
        if (!frame) co_return std::nullopt;
        co_return std::get<UploadResultHeader>(std::get<StreamHeader>(*frame));
    }

    TempDir tmp;
    fs::path share;
    fs::path outside;
    const std::vector<std::uint8_t> secret = pattern_bytes(64, 99);
    asio::thread_pool pool{2};
    std::shared_ptr<TaskClock> clock = std::make_shared<base::RealTaskClock>();
    std::mutex mu;
    std::vector<FileActivity> events;
};

TEST_F(HostTransfer, DownloadsArriveWholeWithTheirDigest) {
    // The empty file, a single byte, one exact piece, one byte over it, and 1048577 bytes, which
    // take several pieces. The size is also the seed, so two files never hold the same pattern by
    // design.
    const std::vector<std::size_t> sizes = {0, 1, kSendPiece, kSendPiece + 1, (1u << 20) + 1};
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    for (auto n : sizes) write_file(share / ("f" + std::to_string(n)), pattern_bytes(n, static_cast<unsigned>(n)));
    RYN_GCC_FALSE_ALARM_END
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        SessionFileRequests session(reg, pair.host, clock, co_await asio::this_coro::executor);
        std::uint32_t id = 1;
        for (auto n : sizes) {
            // A leading slash means the top of the share, not of the file system, and the header
            // repeats the path as it was asked for.
            EXPECT_FALSE(session.handle(wire::FileGet{id, "/f" + std::to_string(n)}));
            auto got = co_await receive_one(*pair.viewer);
            EXPECT_TRUE(got.header);
            if (!got.header) continue;
            const auto want = pattern_bytes(n, static_cast<unsigned>(n));
            EXPECT_EQ(*got.header, (DownloadHeader{id, "/f" + std::to_string(n), n}));
            EXPECT_EQ(got.body.data, want);
            EXPECT_EQ(got.body.trailer, sha256_hex(want));
            ++id;
        }
        // A download is reported only after the viewer has finished its half of the stream.
        // Closing the connection sooner could cut off the last of these reports.
        co_await wait_events(sizes.size());
        pair.viewer->close(0, "bitti");
    });
    auto ev = taken_events();
    ASSERT_EQ(ev.size(), sizes.size());
    // The peer is copied from the event itself, so the comparison covers every other field but
    // leaves the address open.
    EXPECT_EQ(ev.back(), (FileActivity{FileActivityKind::Sent, "/f1048577", sha256_hex(pattern_bytes((1u << 20) + 1, (1u << 20) + 1)),
                                       ev.back().peer, (1u << 20) + 1, true}));
    // Each finished download has to give back its place in the count and its entry by id, or later
    // requests would find the host busy.
    EXPECT_EQ(reg->downloads_running.load(), 0u);
    EXPECT_TRUE(reg->running_transfers.empty());
}

TEST_F(HostTransfer, HostilePathsAreRefusedAndNothingOutsideIsRead) {
    fs::create_directory(share / "sub");
    fs::create_symlink(outside / "secret.txt", share / "link_out");
    fs::create_directory_symlink(outside, share / "dir_out");
    fs::create_directory_symlink(tmp.path(), share / "up");
    ASSERT_EQ(::mkfifo((share / "fifo").c_str(), 0600), 0);
    // Making a device node usually needs privileges, so this one joins the list only when it
    // worked.
    const bool have_device = ::mknod((share / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    write_file(share / "ok.txt", pattern_bytes(4));
    // Besides paths that leave the share, the list has names that could never be a file to send:
    // the share itself, a folder, a pipe, a reserved name, one ending in a dot or space, and one
    // of 300 bytes. \"/etc/passwd\" is looked up below the share, where it does not exist.
    // \"sub/../ok.txt\" is refused although it would end inside.
    std::vector<std::string> hostile = {
        "", "/", "\\", "..", "../outside/secret.txt", "/../outside/secret.txt", "//server/share/x", "C:/x",
        "sub", "link_out", "dir_out/secret.txt", "up/outside/secret.txt", "fifo", "missing", "CON", "ok.txt.",
        std::string(8193, 'a'), std::string(300, 'n'), "/etc/passwd", "sub/../ok.txt", "\xE2\x80\xAEok.txt",
        "sub//ok.txt", "aux", "ok.txt ",
    };
    if (have_device) hostile.push_back("dev");
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        SessionFileRequests session(reg, pair.host, clock, co_await asio::this_coro::executor);
        std::uint32_t id = 1;
        for (const auto& path : hostile) {
            EXPECT_FALSE(session.handle(wire::FileGet{id, path}));
            auto got = co_await receive_one(*pair.viewer);
            EXPECT_TRUE(got.refusal) << path;
            if (got.refusal) {
                EXPECT_EQ(got.refusal->message, "Bu dosya indirilemiyor.") << path;
                EXPECT_EQ(got.refusal->id, id);
                // The refusal repeats the path, but a request of 8193 bytes must not come back in
                // full.
                EXPECT_LE(got.refusal->path.size(), 8192u);
            }
            ++id;
        }
        pair.viewer->close(0, "bitti");
    });
    auto ev = taken_events();
    // A refused request is reported too, once, with no bytes and no digest.
    ASSERT_EQ(ev.size(), hostile.size());
    for (const auto& e : ev) {
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.bytes, 0u);
        EXPECT_FALSE(e.sha256);
    }
    // A name that is not UTF-8 cannot come over the wire (the decoders refuse such text), and
    // even a file that has one is never opened for it.
    write_file(share / "ok\xFF", pattern_bytes(4));
    EXPECT_FALSE(open_shared_file(*reg->share_root, "ok\xFF"));
    EXPECT_TRUE(open_shared_file(*reg->share_root, "ok.txt"));
    // A link that leads back inside the share is served, an absolute one included; one that leads
    // out never is.
    fs::create_symlink(fs::canonical(share) / "ok.txt", share / "sub" / "absolute_in");
    fs::create_symlink("../ok.txt", share / "sub" / "relative_in");
    fs::create_symlink(fs::canonical(outside) / "secret.txt", share / "sub" / "absolute_out");
    EXPECT_TRUE(open_shared_file(*reg->share_root, "sub/absolute_in"));
    EXPECT_TRUE(open_shared_file(*reg->share_root, "sub/relative_in"));
    EXPECT_FALSE(open_shared_file(*reg->share_root, "sub/absolute_out"));
}

TEST_F(HostTransfer, FileSwappedForALinkDuringTheTransferIsStillTheOneSent) {
    // 4 MiB take many chunks, so the swap below falls into a transfer that still has data to read.
    const auto original = pattern_bytes(4u << 20, 5);
    write_file(share / "big.bin", original);
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        SessionFileRequests session(reg, pair.host, clock, co_await asio::this_coro::executor);
        EXPECT_FALSE(session.handle(wire::FileGet{1, "big.bin"}));
        auto stream = co_await pair.viewer->accept_bi();
        EXPECT_TRUE(stream);
        auto frame = co_await read_stream_frame(stream->recv, *clock);
        EXPECT_TRUE(frame);
        // The header carries the file's size, so by now the host has the file open. It reads on
        // through that descriptor, which follows the renamed file; opening the path again would
        // lead to secret.txt.
        fs::rename(share / "big.bin", share / "moved.bin");
        fs::create_symlink(outside / "secret.txt", share / "big.bin");
        auto body = co_await read_body(stream->recv, *clock);
        EXPECT_EQ(body.data, original);
        EXPECT_EQ(body.trailer, sha256_hex(original));
        pair.viewer->close(0, "bitti");
    });
}

TEST_F(HostTransfer, AdmissionSlotsAndCancel) {
    write_file(share / "f.txt", pattern_bytes(10));
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        auto ex = co_await asio::this_coro::executor;
        SessionFileRequests session(reg, pair.host, clock, ex);
        // The 65th download in progress is refused.
        reg->downloads_running = 64;
        // The count is set by hand to the limit of 64, so no real downloads are needed. The
        // refused request must leave it at 64: counting it, or taking it off without having
        // counted it, would shift the limit for good.
        EXPECT_FALSE(session.handle(wire::FileGet{1, "f.txt"}));
        auto over = co_await receive_one(*pair.viewer);
        EXPECT_TRUE(over.refusal);
        if (over.refusal) {
            EXPECT_EQ(over.refusal->message, "Aynı anda çok fazla dosya isteği var. Biraz sonra yeniden deneyin.");
        }
        EXPECT_EQ(reg->downloads_running.load(), 64u);
        reg->downloads_running = 0;

        // All three slots busy: the fourth waits, and a cancel ends it with its text.
        std::vector<base::AsyncMutex::Guard> held;
        // Each guard holds one of the three download slots until it is destroyed, so the next
        // request is admitted but cannot start.
        for (int i = 0; i < 3; ++i) held.push_back(co_await reg->download_slots.lock());
        EXPECT_FALSE(session.handle(wire::FileGet{7, "f.txt"}));
        // Gives request 7 time to register its id and queue for a slot, so the second one with
        // that id meets it.
        co_await ryn::testing::sleep_for(50ms);
        // The same number is in use while it waits.
        EXPECT_FALSE(session.handle(wire::FileGet{7, "f.txt"}));
        // The second request is the one refused. The first goes on waiting, as its own cancel text
        // below shows.
        auto dup = co_await receive_one(*pair.viewer);
        EXPECT_TRUE(dup.refusal);
        if (dup.refusal) {
            EXPECT_EQ(dup.refusal->message, "Bu dosya indirilemiyor.");
        }
        EXPECT_FALSE(session.handle(wire::FileCancel{7}));
        auto cancelled = co_await receive_one(*pair.viewer);
        EXPECT_TRUE(cancelled.refusal);
        if (cancelled.refusal) {
            EXPECT_EQ(cancelled.refusal->message, "İptal edildi.");
        }

        // Id 0 is served but never registered; a freed slot lets the next one go.
        EXPECT_FALSE(session.handle(wire::FileGet{0, "f.txt"}));
        co_await ryn::testing::sleep_for(50ms);
        // Frees one slot while the other two stay held, so the download can only run on the slot
        // given back here.
        held.pop_back();
        auto served = co_await receive_one(*pair.viewer);
        EXPECT_TRUE(served.header);
        // Waits up to about six seconds for the count to reach zero, so that the close does not
        // fall into a download that is still ending.
        for (int i = 0; i < 600 && reg->downloads_running.load() != 0; ++i) co_await ryn::testing::sleep_for(10ms);
        pair.viewer->close(0, "bitti");
    });
    EXPECT_TRUE(reg->running_transfers.empty());
    EXPECT_EQ(reg->downloads_running.load(), 0u);
}

TEST_F(HostTransfer, CancelDuringTheBodyResetsTheStream) {
    // The viewer takes only one chunk of the 32 MiB before the cancel, so nearly all of the file
    // is still to come.
    write_file(share / "big.bin", pattern_bytes(32u << 20));
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        SessionFileRequests session(reg, pair.host, clock, co_await asio::this_coro::executor);
        EXPECT_FALSE(session.handle(wire::FileGet{3, "big.bin"}));
        auto stream = co_await pair.viewer->accept_bi();
        EXPECT_TRUE(stream);
        auto frame = co_await read_stream_frame(stream->recv, *clock);
        EXPECT_TRUE(frame);
        auto chunk = co_await read_data_chunk(stream->recv, *clock);
        EXPECT_TRUE(chunk && *chunk);
        // A cancel with id 0 ends all transfers of this session; the one running here has id 3.
        EXPECT_FALSE(session.handle(wire::FileCancel{0}));
        auto rest = co_await read_body(stream->recv, *clock);
        // The header has already gone out, so there is no way left to send a refusal text. The
        // cancel shows as a reset stream, and a partial body can never be taken for a whole file.
        EXPECT_TRUE(rest.error);
        if (rest.error) {
            EXPECT_NE(rest.error->text().find("reset"), std::string::npos) << rest.error->text();
        }
        pair.viewer->close(0, "bitti");
    });
    auto ev = taken_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(ev[0].ok);
}

TEST_F(HostTransfer, UploadsAreSavedWithTheirDigestAndNeverReplaceAFile) {
    auto reg = make_registry();
    const fs::path incoming = reg->incoming_dir;
    // Two names are taken beforehand, so the third rapor has to skip both \"rapor.pdf\" and
    // \"rapor (1).pdf\" and becomes \"rapor (2).pdf\".
    write_file(incoming / "rapor.pdf", std::vector<std::uint8_t>{'o'});
    write_file(incoming / "rapor (1).pdf", std::vector<std::uint8_t>{'p'});
    const std::vector<std::pair<std::string, std::size_t>> uploads = {
        {"empty.bin", 0}, {"one.bin", 1}, {"mib.bin", (1u << 20) + 1}, {"rapor.pdf", 3}, {"a:b?.txt", 2}};
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        auto ex = co_await asio::this_coro::executor;
        SessionFileRequests session(reg, pair.host, clock, ex);
        // Offers arrive through handle(), the file data through streams that this loop accepts. It
        // has to run beside the test, or the upload streams would find nobody to take them.
        auto acceptor = session.accept_upload_streams();
        asio::co_spawn(ex, std::move(acceptor), asio::detached);
        std::uint32_t id = 10;
        for (const auto& [name, size] : uploads) {
            // The offer has to come first: the stream that follows is matched to it by its id.
            auto accepted = session.handle(wire::FilePutOffer{id, name, size});
            EXPECT_EQ(accepted, (std::optional<wire::HostControl>(wire::FilePutAccept{id, true})));
            const auto bytes = pattern_bytes(size, id);
            auto result = co_await upload_by_hand(*pair.viewer, id, name, bytes);
            EXPECT_EQ(result, (std::optional<UploadResultHeader>(UploadResultHeader{id, true, std::nullopt}))) << name;
            ++id;
        }
        pair.viewer->close(0, "bitti");
    });
    // Seven files: the two from before, untouched, and the five uploads, with \":\" and \"?\" each
    // replaced by \"_\".
    EXPECT_EQ(names_in(incoming), (std::vector<std::string>{"a_b_.txt", "empty.bin", "mib.bin", "one.bin", "rapor (1).pdf",
                                                           "rapor (2).pdf", "rapor.pdf"}));
    EXPECT_EQ(read_file(incoming / "rapor.pdf"), std::vector<std::uint8_t>{'o'});
    // The ids start at 10 and also seed the patterns, so mib.bin, the third upload, has seed 12.
    EXPECT_EQ(read_file(incoming / "mib.bin"), pattern_bytes((1u << 20) + 1, 12));
    auto ev = taken_events();
    ASSERT_EQ(ev.size(), uploads.size());
    EXPECT_EQ(ev[3].name, "rapor (2).pdf");
    EXPECT_EQ(ev[3].bytes, 3u);
    EXPECT_EQ(ev[2].sha256, sha256_hex(pattern_bytes((1u << 20) + 1, 12)));
}

TEST_F(HostTransfer, HostileUploadNamesStayInsideTheIncomingFolder) {
    auto reg = make_registry();
    const fs::path incoming = reg->incoming_dir;
    // None of these is refused: the name is only a wish, and the host stores the file under one it
    // has made acceptable. The last is 304 bytes long and has to be cut to the 255 checked below.
    const std::vector<std::string> offered = {
        "../escape.txt", "/etc/passwd", "..", ".", "C:\\Windows\\x.dll", "\\\\server\\share\\y", "sub/dir/z", "CON",
        "lpt1.txt", "\xE2\x80\xAE" "gnp.exe", "trail. . ", "ctl\x01\x1F.txt", std::string(300, 'n') + ".txt",
    };
    std::vector<std::string> saved;
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        auto ex = co_await asio::this_coro::executor;
        SessionFileRequests session(reg, pair.host, clock, ex);
        auto acceptor = session.accept_upload_streams();
        asio::co_spawn(ex, std::move(acceptor), asio::detached);
        std::uint32_t id = 1;
        for (const auto& name : offered) {
            EXPECT_TRUE(session.handle(wire::FilePutOffer{id, name, 2}));
            const auto bytes = pattern_bytes(2, id);
            auto result = co_await upload_by_hand(*pair.viewer, id, name, bytes);
            EXPECT_EQ(result, (std::optional<UploadResultHeader>(UploadResultHeader{id, true, std::nullopt}))) << name;
            ++id;
        }
        pair.viewer->close(0, "bitti");
    });
    // The events carry the name the file was really saved under, which is the only way to learn it
    // here.
    for (const auto& e : taken_events()) saved.push_back(e.name);
    ASSERT_EQ(saved.size(), offered.size());
    for (const auto& name : saved) {
        // check_file_name gives the reason when a name is not allowed and nothing when it is fine.
        EXPECT_FALSE(check_file_name(name)) << name << ": " << check_file_name(name).value_or("");
        EXPECT_LE(name.size(), 255u);
        // symlink_status does not follow links, so a link in place of the file would fail the
        // check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(incoming / name))) << name;
    }
    // The same number of files as offers also shows that no two rewritten names fell on the same
    // file.
    EXPECT_EQ(names_in(incoming).size(), offered.size()) << "every file directly in the incoming folder";
    EXPECT_EQ(names_in(share), std::vector<std::string>{"Gelen Dosyalar"});
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"outside", "share"}));
}

TEST_F(HostTransfer, IncomingFolderSwappedForALinkOutOfTheShareReceivesNothingThere) {
    auto reg = make_registry();
    const fs::path incoming = reg->incoming_dir;
    // Moves the real incoming folder aside under `keep_as` and puts a link to `outside` in its
    // place, so the path still resolves, but to a folder beyond the share.
    const auto swap_in_link = [&](const fs::path& keep_as) {
        fs::rename(incoming, keep_as);
        fs::create_directory_symlink(outside, incoming);
    };
    const auto bytes = pattern_bytes(3u << 20, 8);
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        auto ex = co_await asio::this_coro::executor;
        SessionFileRequests session(reg, pair.host, clock, ex);
        auto acceptor = session.accept_upload_streams();
        asio::co_spawn(ex, std::move(acceptor), asio::detached);

        // Swapped before the upload: refused, nothing written through the link.
        swap_in_link(share / "before");
        // The offer is accepted even now; the refusal comes only when the stream arrives and the
        // file would have to be created.
        EXPECT_TRUE(session.handle(wire::FilePutOffer{1, "a.bin", 4}));
        const auto small = pattern_bytes(4);
        const std::string a = "a.bin";
        auto refused = co_await upload_by_hand(*pair.viewer, 1, a, small);
        EXPECT_EQ(refused, (std::optional<UploadResultHeader>(UploadResultHeader{1, false, "Dosya karşı bilgisayara kaydedilemedi."})));
        // remove() takes away the link itself and not the folder it points to, so the real folder
        // can go back to its place.
        fs::remove(incoming);
        fs::rename(share / "before", incoming);

        // Swapped while the file arrives: the upload ends in the folder it began in.
        EXPECT_TRUE(session.handle(wire::FilePutOffer{2, "b.bin", bytes.size()}));
        auto stream = co_await pair.viewer->open_bi();
        EXPECT_TRUE(stream);
        const Frame header = StreamHeader{UploadHeader{2, "b.bin", bytes.size()}};
        EXPECT_TRUE(co_await write_stream_frame(stream->send, header));
        const std::span<const std::uint8_t> all(bytes);
        EXPECT_TRUE(co_await write_data_chunk(stream->send, all.subspan(0, kSendPiece)));
        // Gives the host time to take the first piece and create its part file in the real folder.
        // The swap then falls between that and the final rename.
        co_await ryn::testing::sleep_for(100ms);
        swap_in_link(share / "during");
        for (std::size_t i = kSendPiece; i < bytes.size(); i += kSendPiece)
            EXPECT_TRUE(co_await write_data_chunk(stream->send, all.subspan(i, std::min(kSendPiece, bytes.size() - i))));
        EXPECT_TRUE(co_await write_end_of_data(stream->send));
        const Frame trailer = Trailer{sha256_hex(bytes)};
        EXPECT_TRUE(co_await write_stream_frame(stream->send, trailer));
        (void)stream->send.finish();
        auto answer = co_await pair.viewer->accept_bi();
        EXPECT_TRUE(answer);
        if (answer) {
            auto frame = co_await read_stream_frame(answer->recv, *clock);
            EXPECT_TRUE(frame);
            if (frame) {
                EXPECT_TRUE(std::get<UploadResultHeader>(std::get<StreamHeader>(*frame)).ok);
            }
        }
        pair.viewer->close(0, "bitti");
    });
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret.txt"});
    // The finished name appears where the folder now is, and no part file is left beside it: both
    // the remaining writes and the rename went to the folder opened at the start.
    EXPECT_EQ(names_in(share / "during"), std::vector<std::string>{"b.bin"});
    EXPECT_EQ(read_file(share / "during" / "b.bin"), bytes);
}

TEST_F(HostTransfer, UploadStreamMatchesOnlyAnOfferOfItsOwnConnection) {
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto a = co_await connect_pair();
        // The second viewer connects to the same host endpoint, and both sessions use one
        // registry, so only the connection can tell their offers apart.
        auto b = co_await connect_pair(a.host_ep);
        auto ex = co_await asio::this_coro::executor;
        SessionFileRequests session_a(reg, a.host, clock, ex);
        SessionFileRequests session_b(reg, b.host, clock, ex);
        auto acceptor = session_b.accept_upload_streams();
        asio::co_spawn(ex, std::move(acceptor), asio::detached);
        // The offer with id 5 belongs to session_a, while the stream with the same id, name and
        // size comes over the other connection. Only session_b accepts streams here.
        EXPECT_TRUE(session_a.handle(wire::FilePutOffer{5, "x.txt", 3}));
        const auto bytes = pattern_bytes(3);
        const std::string name = "x.txt";
        auto result = co_await upload_by_hand(*b.viewer, 5, name, bytes);
        EXPECT_FALSE(result) << "no answer: the stream was stopped";
        {
            // The braces end the lock before the co_await further down; held across it, the lock
            // would block whoever needs the registry to clean up.
            std::lock_guard lock(reg->mutex);
            EXPECT_EQ(reg->pending_offers.size(), 1u) << "the offer stays pending for its own connection";
        }
        a.viewer->close(0, "bitti");
        b.viewer->close(0, "bitti");
        // Leaves time for both sessions to notice the close before the registry is looked at
        // again.
        co_await ryn::testing::sleep_for(200ms);
    });
    std::lock_guard lock(reg->mutex);
    EXPECT_TRUE(names_in(reg->incoming_dir).empty());
}

TEST_F(HostTransfer, RefusedOrFailedUploadsLeaveNothingBehind) {
    struct Case {
        std::string what;
        std::uint64_t free;
        std::size_t size;
        bool bad_digest;
        std::string text;
    };
    // In the first case 100 MiB are free, 104857600 bytes or 104,9 MB. Needed are the 10 bytes and
    // the reserve of 200 MiB, 209715210 bytes, shown as 209,7 MB. In the second case space is no
    // issue and only the digest is wrong.
    const std::vector<Case> cases = {
        {"reserve up front", 100u << 20, 10, false,
         "Karşı bilgisayarda yeterli boş yer yok. Gereken: 209,7 MB (dosya 10 bayt ve boş kalması gereken 209,7 MB), boş "
         "olan: 104,9 MB."},
        {"digest mismatch", UINT64_MAX, 1000, true, "Dosya bozuk ulaştı, kaydedilmedi."},
    };
    for (const auto& c : cases) {
        // The probe takes its own copy of the number, so it does not depend on the loop's variable
        // while the registry holds it.
        auto reg = make_registry([free = c.free](int) { return std::optional<std::uint64_t>(free); });
        run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await connect_pair();
            auto ex = co_await asio::this_coro::executor;
            SessionFileRequests session(reg, pair.host, clock, ex);
            auto acceptor = session.accept_upload_streams();
            asio::co_spawn(ex, std::move(acceptor), asio::detached);
            EXPECT_TRUE(session.handle(wire::FilePutOffer{1, "f.bin", c.size}));
            const auto bytes = pattern_bytes(c.size);
            const std::optional<std::string> digest = c.bad_digest ? std::optional<std::string>(std::string(64, '0')) : std::nullopt;
            const std::string name = "f.bin";
            auto result = co_await upload_by_hand(*pair.viewer, 1, name, bytes, digest);
            EXPECT_EQ(result, (std::optional<UploadResultHeader>(UploadResultHeader{1, false, c.text}))) << c.what;
            pair.viewer->close(0, "bitti");
        });
        EXPECT_TRUE(names_in(reg->incoming_dir).empty()) << c.what;
        auto ev = taken_events();
        ASSERT_EQ(ev.size(), 1u);
        // For the bad digest all 1000 bytes arrived, yet the event gives 0 bytes and no digest,
        // because nothing was saved.
        EXPECT_EQ(ev[0], (FileActivity{FileActivityKind::Received, "f.bin", std::nullopt, ev[0].peer, 0, false}));
    }
}

TEST_F(HostTransfer, FullDiskIsRefusedUpFrontAndAFillMidWayCleansUp) {
    RYN_RUN_IN_PRIVATE_MOUNTS();
    // Only 4 MiB, so a file of a few megabytes can really fill the volume. `share` is pointed
    // there before the registry is made, which puts the incoming folder on it too.
    SmallTmpfs small(tmp.path() / "small", 4u << 20);
    ASSERT_TRUE(small.mounted) << std::strerror(errno);
    share = small.path;
    struct Case {
        std::string what;
        FreeSpaceProbe probe;
        std::size_t size;
        std::string text;
    };
    // The probe only answers what it is told, apart from the real volume. In the first case it
    // reports 100000000 bytes, less than the reserve. In the second it reports the maximum, so the
    // 6 MiB file passes the check up front and then meets the real limit of 4 MiB while it is
    // written.
    const std::vector<Case> cases = {
        // Free space below the size and the 200 MiB reserve: refused before any byte, saying what
        // was wanted and what there was.
        {"reserve", [](int) { return std::optional<std::uint64_t>(100000000); }, 1,
         "Karşı bilgisayarda yeterli boş yer yok. Gereken: 209,7 MB (dosya 1 bayt ve boş kalması gereken 209,7 MB), boş "
         "olan: 100,0 MB."},
        // A volume that claims room but fills up while the file arrives: the viewer's user is told
        // why, with the folder as the share shows it.
        {"mid-way", [](int) { return std::optional<std::uint64_t>(UINT64_MAX); }, 6u << 20,
         "Dosya karşı bilgisayara kaydedilemedi: \"Gelen Dosyalar\" klasörünün bulunduğu diskte yer kalmadı."},
    };
    for (const auto& c : cases) {
        auto reg = make_registry(c.probe);
        run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await connect_pair();
            auto ex = co_await asio::this_coro::executor;
            SessionFileRequests session(reg, pair.host, clock, ex);
            auto acceptor = session.accept_upload_streams();
            asio::co_spawn(ex, std::move(acceptor), asio::detached);
            EXPECT_TRUE(session.handle(wire::FilePutOffer{1, "big.bin", c.size}));
            const auto bytes = pattern_bytes(c.size);
            const std::string name = "big.bin";
            auto result = co_await upload_by_hand(*pair.viewer, 1, name, bytes);
            EXPECT_EQ(result, (std::optional<UploadResultHeader>(UploadResultHeader{1, false, c.text}))) << c.what;
            pair.viewer->close(0, "bitti");
        });
        EXPECT_TRUE(names_in(reg->incoming_dir).empty()) << c.what;
        // Nothing of the failed upload keeps the space it took.
        struct statvfs st {};
        ASSERT_EQ(::statvfs(small.path.c_str(), &st), 0);
        // An unlinked file that is still open has no name but keeps its blocks, so the empty
        // folder above would not show it. More than 3 of the 4 MiB free means that the part file
        // was closed as well.
        EXPECT_GT(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, 3u << 20) << c.what;
        auto ev = taken_events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_FALSE(ev[0].ok);
    }
}

TEST_F(HostTransfer, CancelOrCutConnectionMidUploadLeavesNoTarget) {
    for (bool cut : {false, true}) {
        // A new registry for each round, so the counters checked at the end belong to this way of
        // stopping alone.
        auto reg = make_registry();
        run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
            auto pair = co_await connect_pair();
            auto ex = co_await asio::this_coro::executor;
            SessionFileRequests session(reg, pair.host, clock, ex);
            auto acceptor = session.accept_upload_streams();
            asio::co_spawn(ex, std::move(acceptor), asio::detached);
            EXPECT_TRUE(session.handle(wire::FilePutOffer{4, "half.bin", 8u << 20}));
            auto stream = co_await pair.viewer->open_bi();
            EXPECT_TRUE(stream);
            const Frame header = StreamHeader{UploadHeader{4, "half.bin", 8u << 20}};
            EXPECT_TRUE(co_await write_stream_frame(stream->send, header));
            const auto piece = pattern_bytes(kSendPiece);
            // Four pieces of the announced 8 MiB: enough for a part file to exist, far from enough
            // to complete it.
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await write_data_chunk(stream->send, piece));
            co_await ryn::testing::sleep_for(100ms);
            // While the upload runs there is a single file, and it has the part suffix. The name
            // half.bin must not appear before the content is complete and checked.
            auto parts = names_in(reg->incoming_dir);
            EXPECT_EQ(parts.size(), 1u);
            if (!parts.empty()) {
                EXPECT_TRUE(parts[0].ends_with(".ryn-part")) << parts[0];
            }
            if (cut) {
                // Closes the connection and drops the viewer's endpoint as well, so no answer can
                // be expected in this round; only the host's own cleaning up is checked.
                pair.viewer->close(0, "bitti");
                pair.viewer_ep.reset();
            } else {
                // The cancel itself gets no control message; the viewer learns of it from the
                // upload's result, on a stream of its own.
                EXPECT_FALSE(session.handle(wire::FileCancel{4}));
                auto answer = co_await pair.viewer->accept_bi();
                EXPECT_TRUE(answer);
                auto frame = co_await read_stream_frame(answer->recv, *clock);
                EXPECT_TRUE(frame);
                if (frame) {
                    EXPECT_EQ(std::get<UploadResultHeader>(std::get<StreamHeader>(*frame)).message, "İptal edildi.");
                }
                pair.viewer->close(0, "bitti");
            }
            // Real time for the host to notice the end, remove the part file and give back its
            // place before the checks below.
            co_await ryn::testing::sleep_for(300ms);
        });
        EXPECT_TRUE(names_in(reg->incoming_dir).empty()) << (cut ? "cut" : "cancel");
        EXPECT_TRUE(reg->running_transfers.empty());
        EXPECT_TRUE(reg->pending_offers.empty());
        EXPECT_EQ(reg->uploads_running.load(), 0u);
    }
}

TEST_F(HostTransfer, OfferRulesAndSharingOff) {
    auto reg = make_registry();
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        auto other = co_await connect_pair(pair.host_ep);
        auto ex = co_await asio::this_coro::executor;
        SessionFileRequests session(reg, pair.host, clock, ex);
        SessionFileRequests other_session(reg, other.host, clock, ex);
        const auto refused = [](std::uint32_t id, std::string_view text) {
            return std::optional<wire::HostControl>(wire::FileError{id, std::string(text)});
        };
        const auto accepted = [](std::uint32_t id) { return std::optional<wire::HostControl>(wire::FilePutAccept{id, true}); };
        const std::string not_accepted = "Karşı bilgisayar bu dosyayı kabul etmedi.";
        // The first refusals each break one rule: id 0, an empty name, and a name of 1025 bytes.
        // The 1024 bytes on the line after them are just allowed.
        EXPECT_EQ(session.handle(wire::FilePutOffer{0, "a", 1}), refused(0, not_accepted));
        EXPECT_EQ(session.handle(wire::FilePutOffer{1, "", 1}), refused(1, not_accepted));
        EXPECT_EQ(session.handle(wire::FilePutOffer{2, std::string(1025, 'n'), 1}), refused(2, not_accepted));
        EXPECT_EQ(session.handle(wire::FilePutOffer{3, std::string(1024, 'n'), 1}), accepted(3));
        // An id is taken as long as its offer is pending, whatever the name. The other connection
        // can use the same 3, because ids count per connection.
        EXPECT_EQ(session.handle(wire::FilePutOffer{3, "again", 1}), refused(3, not_accepted));
        EXPECT_EQ(other_session.handle(wire::FilePutOffer{3, "same id elsewhere", 1}), accepted(3));
        // Together with id 3 this connection now has 1 + 255 = 256 offers pending, and the next is
        // refused as too many.
        for (std::uint32_t id = 100; id < 100 + 255; ++id) EXPECT_EQ(session.handle(wire::FilePutOffer{id, "x", 1}), accepted(id));
        EXPECT_EQ(session.handle(wire::FilePutOffer{999, "x", 1}),
                  refused(999, "Aynı anda çok fazla dosya isteği var. Biraz sonra yeniden deneyin."));
        // Withdrawing an offer makes room at once: the same id 999 that was refused is accepted
        // now.
        EXPECT_FALSE(session.handle(wire::FileCancel{100}));
        EXPECT_EQ(session.handle(wire::FilePutOffer{999, "x", 1}), accepted(999));
        // Id 0 withdraws all offers of this session and leaves those of the other connection
        // alone.
        EXPECT_FALSE(session.handle(wire::FileCancel{0}));
        {
            std::lock_guard lock(reg->mutex);
            EXPECT_EQ(reg->pending_offers.size(), 1u) << "only the other connection's offer stays";
        }
        // Closing a connection clears its offers.
        other.viewer->close(0, "bitti");
        co_await ryn::testing::sleep_for(200ms);
        {
            std::lock_guard lock(reg->mutex);
            EXPECT_TRUE(reg->pending_offers.empty());
            // The closed connection must also leave the list of watched ones; only the first
            // pair's remains.
            EXPECT_EQ(reg->watched.size(), 1u);
        }

        // Without a registry both a download and an offer are answered by a control message with
        // the id, not by a stream. A cancel has nothing to act on and gets no answer.
        SessionFileRequests off(nullptr, pair.host, clock, ex);
        const std::string sharing_off = "Karşı bilgisayarda dosya paylaşımı kapalı.";
        EXPECT_EQ(off.handle(wire::FileGet{8, "a"}), refused(8, sharing_off));
        EXPECT_EQ(off.handle(wire::FilePutOffer{9, "a", 1}), refused(9, sharing_off));
        EXPECT_FALSE(off.handle(wire::FileCancel{9}));
        pair.viewer->close(0, "bitti");
    });
}

}  // namespace
}  // namespace ryn::files::host
