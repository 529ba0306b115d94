#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "files/host/listing.hpp"
#include "files/host/session_requests.hpp"
#include "files/name_rules.hpp"
#include "files/viewer/file_commands.hpp"
#include "files/viewer/host_streams.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "testing/process/private_mounts.hpp"
#include "testing/recording_disk.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::files::viewer {
namespace {

using namespace ryn::testing;
using namespace std::chrono_literals;
using wire::CommandError;

// A host file service and a viewer session over loopback QUIC; the control stream is played by
// handing each request to the host's handler and its answer back to the viewer.
class ViewerTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        share = tmp.path() / "share";
        downloads = tmp.path() / "Downloads";
        fs::create_directories(share / "sub");
    }

    struct Session {
        QuicPair pair;
        std::shared_ptr<host::TransferRegistry> registry;
        std::unique_ptr<host::SessionFileRequests> host;
        std::shared_ptr<ViewerFiles> files;
        ControlSender send;
    };

    // `probe`: the viewer's free-space probe (none: the reserve is not checked); `viewer_disk` and
    // `host_disk`: the calls each side writes and flushes its received files with.
    asio::awaitable<std::unique_ptr<Session>> open_session(FreeSpaceProbe probe = [](int) { return std::nullopt; },
                                                           std::shared_ptr<const DiskCalls> viewer_disk = nullptr,
                                                           std::shared_ptr<const DiskCalls> host_disk = nullptr) {
        auto ex = co_await asio::this_coro::executor;
        auto s = std::make_unique<Session>();
        s->pair = co_await connect_pair();
        host::TransferRegistry::Config rc;
        rc.share_dir = share.string();
        rc.services = FileServices{pool.get_executor(), clock, [](int) { return std::nullopt; }, {}, std::move(host_disk)};
        rc.events = [this](host::FileActivity e) {
            std::lock_guard lock(host_mu);
            host_events.push_back(std::move(e));
            return true;
        };
        s->registry = std::make_shared<host::TransferRegistry>(std::move(rc));
        s->host = std::make_unique<host::SessionFileRequests>(s->registry, s->pair.host, clock, ex);
        auto uploads = s->host->accept_upload_streams();
        asio::co_spawn(ex, std::move(uploads), asio::detached);
        ViewerFiles::Config vc;
        vc.connection = s->pair.viewer;
        vc.executor = ex;
        vc.services = FileServices{pool.get_executor(), clock, std::move(probe), {}, std::move(viewer_disk)};
        vc.downloads_dir = downloads.string();
        vc.on_done = [this](const DoneEvent& e) { done.push_back(e); };
        s->files = std::make_shared<ViewerFiles>(std::move(vc));
        auto accept = accept_host_streams(s->files);
        asio::co_spawn(ex, std::move(accept), asio::detached);
        Session* raw = s.get();
        s->send = [raw](wire::ViewerControl m) -> asio::awaitable<base::Status<wire::TransportError>> {
            if (raw->pair.viewer->close_reason()) co_return base::Err{wire::TransportError::closed("bağlantı kapalı")};
            std::optional<wire::HostControl> answer = std::visit(
                [&](const auto& r) -> std::optional<wire::HostControl> {
                    using T = std::decay_t<decltype(r)>;
                    if constexpr (std::is_same_v<T, wire::FileListReq> || std::is_same_v<T, wire::FileGet> ||
                                  std::is_same_v<T, wire::FilePutOffer> || std::is_same_v<T, wire::FileCancel>) {
                        return raw->host->handle(r);
                    } else {
                        return std::nullopt;
                    }
                },
                m);
            if (answer) {
                if (auto* a = std::get_if<wire::FilePutAccept>(&*answer)) on_put_accept(raw->files, *a);
                if (auto* e = std::get_if<wire::FileError>(&*answer)) on_file_error(raw->files, *e);
            }
            co_return base::ok;
        };
        co_return s;
    }

    // Waits (real time, bounded) until `n` Done events were posted.
    // Until a part file shows in `dir`: a transfer into it is under way. Waiting for that, not for
    // a fixed time, keeps a fast transfer from ending before the test acts on it.
    asio::awaitable<void> wait_for_part_file(const fs::path& dir) {
        const auto has_part = [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().filename().string().ends_with(".ryn-part")) return true;
            return false;
        };
        for (int i = 0; i < 5000 && !has_part(); ++i) co_await ryn::testing::sleep_for(1ms);
    }

    asio::awaitable<void> wait_done(std::size_t n) {
        for (int i = 0; i < 600 && done.size() < n; ++i) co_await ryn::testing::sleep_for(10ms);
    }

    // The host's records of its transfers, as its file service reported them.
    std::vector<host::FileActivity> taken_host_events() {
        std::lock_guard lock(host_mu);
        return std::exchange(host_events, {});
    }
    // Waits (real time, bounded) until the host reported `n` transfers: a download's record is
    // made once the viewer has said whether it took the file.
    asio::awaitable<void> wait_host_events(std::size_t n) {
        const auto count = [&] {
            std::lock_guard lock(host_mu);
            return host_events.size();
        };
        for (int i = 0; i < 600 && count() < n; ++i) co_await ryn::testing::sleep_for(10ms);
    }

    asio::awaitable<void> close(Session& s) {
        s.pair.viewer->close(0, "bitti");
        co_await ryn::testing::sleep_for(100ms);
        s.files.reset();
    }

    TempDir tmp;
    fs::path share;
    fs::path downloads;
    asio::thread_pool pool{2};
    std::shared_ptr<TaskClock> clock = std::make_shared<base::RealTaskClock>();
    std::vector<DoneEvent> done;
    std::mutex host_mu;
    std::vector<host::FileActivity> host_events;
};

TEST_F(ViewerTransfer, ListDownloadAndUploadWholeFilesWithChecksums) {
    const std::vector<std::size_t> sizes = {0, 1, (1u << 20) + 1};
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    for (auto n : sizes) write_file(share / ("d" + std::to_string(n) + ".bin"), pattern_bytes(n, static_cast<unsigned>(n) + 3));
    for (auto n : sizes) write_file(tmp.path() / ("u" + std::to_string(n) + ".bin"), pattern_bytes(n, static_cast<unsigned>(n) + 4));
    RYN_GCC_FALSE_ALARM_END
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        auto listing = co_await ft_list(s->files, s->send, std::nullopt);
        EXPECT_TRUE(listing);
        if (listing) {
            std::vector<std::string> names;
            for (const auto& e : listing->entries) names.push_back(e.name);
            EXPECT_EQ(names, (std::vector<std::string>{"sub", "d0.bin", "d1.bin", "d1048577.bin"}));
            EXPECT_EQ(listing->path, "");
        }
        for (auto n : sizes) {
            auto id = co_await ft_download(s->files, s->send, "d" + std::to_string(n) + ".bin");
            EXPECT_TRUE(id);
        }
        for (auto n : sizes) {
            auto id = co_await ft_upload(s->files, s->send, (tmp.path() / ("u" + std::to_string(n) + ".bin")).string());
            EXPECT_TRUE(id);
        }
        co_await wait_done(6);
        co_await close(*s);
    });
    ASSERT_EQ(done.size(), 6u);
    for (const auto& d : done) EXPECT_TRUE(d.ok) << d.name << ": " << d.msg.value_or("");
    for (auto n : sizes) {
        EXPECT_EQ(read_file(downloads / ("d" + std::to_string(n) + ".bin")), pattern_bytes(n, static_cast<unsigned>(n) + 3));
        EXPECT_EQ(sha256_hex(read_file(share / "Gelen Dosyalar" / ("u" + std::to_string(n) + ".bin"))),
                  sha256_hex(pattern_bytes(n, static_cast<unsigned>(n) + 4)));
    }
    EXPECT_EQ(names_in(downloads).size(), 3u) << "no part file left";
}

TEST_F(ViewerTransfer, ExistingDownloadIsNeverReplaced) {
    write_file(share / "x.txt", pattern_bytes(5, 1));
    fs::create_directories(downloads);
    write_file(downloads / "x.txt", std::vector<std::uint8_t>{'o', 'l', 'd'});
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "/x.txt"));
        co_await wait_done(1);
        co_await close(*s);
    });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (DoneEvent{1, false, true, "x.txt", std::nullopt, std::string("x (1).txt")}));
    EXPECT_EQ(read_file(downloads / "x.txt"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(read_file(downloads / "x (1).txt"), pattern_bytes(5, 1));
}

// A name longer than this file system takes is saved shortened, and the outcome names the file as
// it was saved; a name that fits is not repeated.
TEST_F(ViewerTransfer, ADownloadSavedUnderAnotherNameSaysWhichName) {
    // 255 bytes, the most a name may have: Turkish letters take two bytes each.
    std::string long_name;
    for (int i = 0; i < 125; ++i) long_name += "ğ";
    long_name += "a.txt";
    ASSERT_EQ(long_name.size(), 255u);
    write_file(share / long_name, pattern_bytes(5, 1));
    write_file(share / "kısa.txt", pattern_bytes(5, 2));
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "/" + long_name));
        co_await wait_done(1);
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "/kısa.txt"));
        co_await wait_done(2);
        co_await close(*s);
    });
    ASSERT_EQ(done.size(), 2u);
    auto saved = names_in(downloads);
    ASSERT_EQ(saved.size(), 2u);
    std::erase(saved, "kısa.txt");
    ASSERT_EQ(saved.size(), 1u);
    const std::string shortened = saved[0];
    ASSERT_LT(shortened.size(), long_name.size());
    EXPECT_TRUE(shortened.ends_with(".txt")) << shortened;
    // The transfer keeps the name it was shown under; the outcome adds the one on the disk.
    EXPECT_EQ(done[0], (DoneEvent{1, false, true, sanitize_file_name(long_name), std::nullopt, shortened}));
    EXPECT_EQ(done[1], (DoneEvent{2, false, true, "kısa.txt", std::nullopt}));
}

TEST_F(ViewerTransfer, CancelFromTheViewerMidTransferLeavesNoFile) {
    write_file(share / "big.bin", pattern_bytes(64u << 20, 2));
    write_file(tmp.path() / "up.bin", pattern_bytes(64u << 20, 3));
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        auto down = co_await ft_download(s->files, s->send, "big.bin");
        auto up = co_await ft_upload(s->files, s->send, (tmp.path() / "up.bin").string());
        EXPECT_TRUE(down && up);
        co_await wait_for_part_file(downloads);
        co_await wait_for_part_file(share / "Gelen Dosyalar");
        EXPECT_TRUE(co_await ft_cancel(s->files, s->send, 0));
        co_await wait_done(2);
        co_await ryn::testing::sleep_for(300ms);
        co_await close(*s);
    });
    ASSERT_EQ(done.size(), 2u);
    for (const auto& d : done) {
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.msg, std::string("İptal edildi.")) << d.name;
    }
    EXPECT_TRUE(names_in(downloads).empty());
    EXPECT_TRUE(names_in(share / "Gelen Dosyalar").empty());
}

TEST_F(ViewerTransfer, CutConnectionLeavesNoHalfNamedTarget) {
    write_file(share / "big.bin", pattern_bytes(64u << 20, 2));
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "big.bin"));
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "missing-but-pending.bin"));
        // Cut while the download is under way, as soon as its first bytes are on disk: a fixed
        // wait is not enough, loopback may carry the whole file within it.
        for (int i = 0; i < 5000 && names_in(downloads).empty(); ++i) co_await ryn::testing::sleep_for(1ms);
        // Whatever is on disk now is a part file, never the target name.
        EXPECT_FALSE(names_in(downloads).empty());
        for (const auto& n : names_in(downloads)) EXPECT_TRUE(n.ends_with(".ryn-part")) << n;
        s->pair.host->close(0, "paylasim durduruldu");
        co_await wait_done(2);
        co_await close(*s);
    });
    ASSERT_EQ(done.size(), 2u);
    for (const auto& d : done) EXPECT_FALSE(d.ok);
    EXPECT_TRUE(names_in(downloads).empty());
}

TEST_F(ViewerTransfer, FullDiskHereIsRefusedUpFrontAndAFillMidWayCleansUp) {
    RYN_RUN_IN_PRIVATE_MOUNTS();
    SmallTmpfs small(tmp.path() / "small", 4u << 20);
    ASSERT_TRUE(small.mounted) << std::strerror(errno);
    downloads = small.path / "Downloads";
    write_file(share / "one.bin", pattern_bytes(1));
    write_file(share / "big.bin", pattern_bytes(6u << 20));
    struct Case {
        std::string path;
        FreeSpaceProbe probe;
        std::string text;
        bool whole_text;  // else the text's start: the volume's real free space follows
    };
    const std::vector<Case> cases = {
        {"one.bin", statvfs_free_space, "Bu bilgisayarda yeterli boş yer yok. Gereken: 209,7 MB (dosya 1 bayt ve boş kalması gereken 209,7 MB), boş olan: ", false},
        // The user is told what was wanted and what there was, not only that it was too little.
        {"one.bin", [](int) { return std::optional<std::uint64_t>(100000000); },
         "Bu bilgisayarda yeterli boş yer yok. Gereken: 209,7 MB (dosya 1 bayt ve boş kalması gereken 209,7 MB), boş olan: 100,0 MB.", true},
        // The disk fills while the file arrives: the user is told so, with the folder.
        {"big.bin", [](int) { return std::optional<std::uint64_t>(UINT64_MAX); },
         "Dosya bu bilgisayara kaydedilemedi: \"" + downloads.string() + "\" klasörünün bulunduğu diskte yer kalmadı.", true},
    };
    for (const auto& c : cases) {
        done.clear();
        (void)taken_host_events();
        run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
            auto s = co_await open_session(c.probe);
            auto id = co_await ft_download(s->files, s->send, c.path);
            EXPECT_TRUE(id);
            co_await wait_done(1);
            co_await wait_host_events(1);
            co_await close(*s);
        });
        ASSERT_EQ(done.size(), 1u) << c.path;
        ASSERT_TRUE(done[0].msg) << c.path;
        if (c.whole_text) {
            EXPECT_EQ(done[0], (DoneEvent{1, false, false, c.path, c.text}));
        } else {
            EXPECT_EQ(done[0].msg->substr(0, c.text.size()), c.text);
            EXPECT_TRUE(done[0].msg->ends_with(" MB.") || done[0].msg->ends_with(" kB.")) << *done[0].msg;
        }
        EXPECT_TRUE(names_in(downloads).empty()) << c.path;
        // The host records what it knows: the viewer did not take the file, and what it had sent
        // by then (for the fill mid-way, at least what filled the viewer's disk).
        const auto sent = taken_host_events();
        ASSERT_EQ(sent.size(), 1u) << c.path;
        EXPECT_FALSE(sent[0].ok) << c.path;
        EXPECT_TRUE(sent[0].peer_refused) << c.path;
        if (c.path == "big.bin") {
            EXPECT_GE(sent[0].bytes, 2u << 20);
            EXPECT_LE(sent[0].bytes, 6u << 20);
        }
    }
}

// A folder this computer may not write to, on either side: the download into a read-only
// Downloads folder and the upload into a read-only incoming folder on the host both say so, with
// the folder, and leave nothing. The host's record of the download says that the viewer did not
// take it, a file of no bytes included (all of it was sent, none of it saved).
TEST_F(ViewerTransfer, AFolderThatCannotBeWrittenIsNamedAndTheHostKnowsTheViewerDidNotTakeTheFile) {
    RYN_RUN_IN_PRIVATE_MOUNTS();
    write_file(share / "bos.txt", {});
    write_file(share / "d.bin", pattern_bytes(3000, 7));
    write_file(tmp.path() / "u.bin", pattern_bytes(3000, 8));
    SmallTmpfs here(downloads, 1u << 20, true);
    ASSERT_TRUE(here.mounted) << std::strerror(errno);
    SmallTmpfs there(share / "Gelen Dosyalar", 1u << 20, true);
    ASSERT_TRUE(there.mounted) << std::strerror(errno);
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "bos.txt"));
        EXPECT_TRUE(co_await ft_download(s->files, s->send, "d.bin"));
        EXPECT_TRUE(co_await ft_upload(s->files, s->send, (tmp.path() / "u.bin").string()));
        co_await wait_done(3);
        co_await wait_host_events(3);
        co_await close(*s);
    });
    ASSERT_EQ(done.size(), 3u);
    const std::string here_text = "Dosya bu bilgisayara kaydedilemedi: \"" + downloads.string() + "\" klasörüne yazma izni yok.";
    const std::string there_text = "Dosya karşı bilgisayara kaydedilemedi: \"Gelen Dosyalar\" klasörüne yazma izni yok.";
    for (const auto& d : done) {
        EXPECT_FALSE(d.ok) << d.name;
        EXPECT_EQ(d.msg, d.up ? there_text : here_text) << d.name;
    }
    EXPECT_TRUE(names_in(downloads).empty());
    EXPECT_TRUE(names_in(share / "Gelen Dosyalar").empty());
    auto sent = taken_host_events();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& e : sent) {
        EXPECT_FALSE(e.ok) << e.name;
        EXPECT_FALSE(e.sha256) << e.name;
        EXPECT_EQ(e.peer_refused, e.kind == host::FileActivityKind::Sent) << e.name;
    }
    const auto empty = std::find_if(sent.begin(), sent.end(), [](const auto& e) { return e.name == "bos.txt"; });
    ASSERT_NE(empty, sent.end());
    EXPECT_EQ(empty->bytes, 0u);
}

// A received file's data reaches the disk under the part file's name, and its final name once it
// has it: the file is flushed before the move and the folder after. A flush that fails, of
// either, fails that side's transfer as a failed write would, and leaves no file there.
TEST_F(ViewerTransfer, ReceivedFilesAreFlushedBeforeAndAfterTheMoveAndAFailedFlushLeavesNothing) {
    write_file(share / "d.bin", pattern_bytes(3000, 5));
    write_file(tmp.path() / "u.bin", pattern_bytes(3000, 6));
    const fs::path incoming = share / "Gelen Dosyalar";
    struct Case {
        std::string what;
        bool file_fails;
        bool folder_fails;
    };
    const Case cases[] = {{"both flushes work", false, false}, {"the file's flush fails", true, false},
                          {"the folder's flush fails", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        done.clear();
        testing::RecordingDisk here, there;
        for (auto* disk : {&here, &there}) {
            if (c.file_fails) disk->fail_file_flush(EIO);
            if (c.folder_fails) disk->fail_folder_flush(EIO);
        }
        run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
            auto s = co_await open_session([](int) { return std::nullopt; }, here.calls(), there.calls());
            EXPECT_TRUE(co_await ft_download(s->files, s->send, "d.bin"));
            EXPECT_TRUE(co_await ft_upload(s->files, s->send, (tmp.path() / "u.bin").string()));
            co_await wait_done(2);
            co_await close(*s);
        });
        ASSERT_EQ(done.size(), 2u);
        const bool fails = c.file_fails || c.folder_fails;
        for (const auto& d : done) {
            EXPECT_EQ(d.ok, !fails) << d.name;
            const std::string text = d.up ? "Dosya karşı bilgisayara kaydedilemedi." : "Dosya bu bilgisayara kaydedilemedi.";
            EXPECT_EQ(d.msg, fails ? std::optional<std::string>(text) : std::nullopt) << d.name;
        }
        if (fails) {
            EXPECT_TRUE(names_in(downloads).empty());
            EXPECT_TRUE(names_in(incoming).empty());
        } else {
            EXPECT_EQ(read_file(downloads / "d.bin"), pattern_bytes(3000, 5));
            EXPECT_EQ(read_file(incoming / "u.bin"), pattern_bytes(3000, 6));
        }
        // Each side flushed its part file, still under that name, and then (unless that failed)
        // the folder that holds the final name.
        for (const auto& [disk, folder] : {std::pair{&here, downloads}, std::pair{&there, incoming}}) {
            const auto flushes = disk->flushes();
            ASSERT_EQ(flushes.size(), c.file_fails ? 1u : 2u) << folder;
            EXPECT_FALSE(flushes[0].folder);
            EXPECT_EQ(fs::path(flushes[0].path).parent_path(), fs::canonical(folder));
            EXPECT_TRUE(flushes[0].path.ends_with(".ryn-part")) << flushes[0].path;
            if (flushes.size() > 1) {
                EXPECT_TRUE(flushes[1].folder);
                EXPECT_EQ(flushes[1].path, fs::canonical(folder).string());
            }
        }
        fs::remove_all(downloads);
        fs::remove_all(incoming);
    }
}

struct CommandCase {
    std::string what;
    std::string path;
    CommandError error;
};

TEST_F(ViewerTransfer, CommandRefusals) {
    write_file(tmp.path() / "file.txt", pattern_bytes(1));
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        const std::string too_long(4097, 'a');
        const std::string four_thousand_wide = [] {
            std::string t;
            for (int i = 0; i < 4096; ++i) t += "\xC3\xA7";
            return t;
        }();
        auto long_list = co_await ft_list(s->files, s->send, too_long);
        EXPECT_EQ(long_list.error(), wire::new_command_error("invalid", "Dosya yolu çok uzun."));
        auto wide = co_await ft_list(s->files, s->send, four_thousand_wide);
        EXPECT_NE(wide ? std::string() : wide.error().kind, "invalid");
        auto bad_list = co_await ft_list(s->files, s->send, std::string("a/../b"));
        EXPECT_EQ(bad_list.error(), wire::new_command_error("protocol", "Bu klasör açılamıyor."));
        for (std::string root : {"", "/", "\\"}) {
            auto r = co_await ft_download(s->files, s->send, root);
            EXPECT_EQ(r.error(), wire::new_command_error("protocol", "Bu dosya indirilemiyor."));
        }
        const std::vector<CommandCase> uploads = {
            {"empty", "", wire::new_command_error("io", "Dosya okunamadı.")},
            {"missing", (tmp.path() / "nope").string(), wire::new_command_error("io", "Dosya okunamadı.")},
            {"dangling link", (tmp.path() / "dangling").string(), wire::new_command_error("io", "Dosya okunamadı.")},
            {"fifo", (tmp.path() / "fifo").string(), wire::new_command_error("io", "Dosya okunamadı.")},
            {"device", "/dev/null", wire::new_command_error("io", "Dosya okunamadı.")},
            {"folder", tmp.path().string(), wire::new_command_error("io", "Klasör gönderilemez; dosyaları tek tek seçin.")},
            {"too long", "/" + too_long, wire::new_command_error("invalid", "Dosya yolu çok uzun.")},
            // Only full paths: a relative one names a file of the program's working folder, and a
            // zero byte would open the file before it instead of the one named.
            {"relative", fs::relative(tmp.path() / "file.txt").string(), wire::new_command_error("io", "Dosya okunamadı.")},
            {"dot relative", "./" + fs::relative(tmp.path() / "file.txt").string(),
             wire::new_command_error("io", "Dosya okunamadı.")},
            {"zero byte", (tmp.path() / "file.txt").string() + std::string("\0", 1) + "x",
             wire::new_command_error("io", "Dosya okunamadı.")},
        };
        for (const auto& c : uploads) {
            auto r = co_await ft_upload(s->files, s->send, c.path);
            EXPECT_FALSE(r) << c.what;
            if (!r) {
                EXPECT_EQ(r.error(), c.error) << c.what;
            }
        }
        auto none = co_await ft_upload(nullptr, s->send, (tmp.path() / "file.txt").string());
        EXPECT_EQ(none.error(), wire::new_command_error("no_session", "Açık bir bağlantı yok."));
        co_await close(*s);
    });
}

TEST_F(ViewerTransfer, HostRefusalsAndConnectionEndReachTheViewer) {
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        auto id = co_await ft_download(s->files, s->send, "sub");
        EXPECT_TRUE(id);
        co_await wait_done(1);
        EXPECT_EQ(done.back(), (DoneEvent{*id, false, false, "sub", std::string("Bu dosya indirilemiyor.")}));
        // An offer recorded but never answered ends with the connection.
        {
            std::lock_guard lock(s->files->mutex);
            s->files->offers[77] = PendingOffer{"/x", "x", 1};
        }
        auto listing = ft_list(s->files, s->send, std::string("sub"));
        s->pair.host->close(0, "paylasim durduruldu");
        co_await wait_done(2);
        EXPECT_EQ(done.back(), (DoneEvent{77, true, false, "x", std::string("Bağlantı kesildi.")}));
        auto after = co_await ft_download(s->files, s->send, "sub/y");
        EXPECT_EQ(after.error(), wire::new_command_error("closed", "Bağlantı kesildi."));
        (void)listing;
        co_await close(*s);
    });
}

TEST_F(ViewerTransfer, HostileListingFromTheHostIsFilteredOrRefused) {
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        auto ex = co_await asio::this_coro::executor;
        // A host that answers every listing request with names no folder should hold, under the
        // folder path it is given.
        std::string answered_path;
        const std::vector<FileEntry> entries = {
            {"..", true, 0, std::nullopt}, {".", true, 0, std::nullopt}, {"a/b", false, 1, std::nullopt},
            {"a\\b", false, 1, std::nullopt}, {"CON", false, 1, std::nullopt},
            {"\xE2\x80\xAEgnp.exe", false, 1, std::nullopt}, {"trail.", false, 1, std::nullopt},
            {std::string(300, 'n'), false, 1, std::nullopt}, {"", false, 1, std::nullopt},
            {"good dir", true, 0, 5}, {"ok.txt", false, 3, 7},
        };
        QuicPair& pair = s->pair;
        ControlSender hostile = [&](wire::ViewerControl m) -> asio::awaitable<base::Status<wire::TransportError>> {
            if (const auto* req = std::get_if<wire::FileListReq>(&m)) {
                auto write = [](net::quic::ConnectionPtr conn, ListHeader header, std::vector<FileEntry> list) -> asio::awaitable<void> {
                    auto stream = co_await conn->open_bi();
                    if (!stream) co_return;
                    if (co_await host::write_listing_stream(stream->send, header, list)) (void)stream->send.finish();
                };
                asio::co_spawn(ex, write(pair.host, ListHeader{req->path, answered_path, std::nullopt, false}, entries),
                               asio::detached);
            }
            co_return base::ok;
        };
        answered_path = "a\\b";
        auto listing = co_await ft_list(s->files, hostile, std::string("a/b"));
        EXPECT_TRUE(listing);
        if (listing) {
            EXPECT_EQ(listing->path, "a\\b");
            EXPECT_EQ(listing->entries, (std::vector<FileEntry>{{"good dir", true, 0, 5}, {"ok.txt", false, 3, 7}}));
        }
        for (std::string bad : {"..", "../x", "//server/x", "C:", "a//b"}) {
            answered_path = bad;
            auto refused = co_await ft_list(s->files, hostile, std::string("a/b"));
            EXPECT_FALSE(refused) << bad;
            if (!refused) {
                EXPECT_EQ(refused.error(), wire::new_command_error("io", "Bu klasör açılamıyor.")) << bad;
            }
        }
        co_await close(*s);
    });
}

TEST_F(ViewerTransfer, StreamsTheHostOpensBeyondTheHandlerBoundAreRefusedAtOnce) {
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        // A host that opens streams and never finishes their first frame: each one holds a
        // handler until the frame deadline, and past the bound new ones are turned away.
        std::vector<net::quic::BiStream> held;
        const std::uint8_t partial_length = 0;
        for (int i = 0; i < kMaxHostStreamHandlers + 4; ++i) {
            auto stream = co_await s->pair.host->open_bi();
            EXPECT_TRUE(stream);
            if (!stream) break;
            EXPECT_TRUE(co_await write_all_to_stream(stream->send, std::span(&partial_length, 1)));
            held.push_back(std::move(*stream));
        }
        co_await ryn::testing::sleep_for(300ms);
        int refused = 0;
        for (auto& stream : held) {
            std::array<std::uint8_t, 1> byte{};
            auto read = stream.recv.read_some(byte);
            auto got = co_await ryn::testing::within(std::move(read), 50ms);
            if (got && !*got) ++refused;  // reset by the viewer
        }
        EXPECT_EQ(refused, 4);
        co_await close(*s);
    });
}

TEST_F(ViewerTransfer, NewerListingReplacesTheOlderOne) {
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto s = co_await open_session();
        using namespace asio::experimental::awaitable_operators;
        auto first = ft_list(s->files, s->send, std::string("sub"));
        auto second = ft_list(s->files, s->send, std::string("sub"));
        auto both = co_await (std::move(first) && std::move(second));
        EXPECT_EQ(std::get<0>(both).error(), wire::new_command_error("unexpected", "Bu istek yerine yenisi gönderildi."));
        EXPECT_TRUE(std::get<1>(both));
        co_await close(*s);
    });
}

TEST(FindPendingDownload, MatchesByIdThenOldestSamePath) {
    std::map<std::uint32_t, PendingDownload> table = {{3, {"a", "a", "a"}}, {5, {"a", "a", "a"}}, {7, {"b", "b", "b"}}};
    EXPECT_EQ(find_pending_download(table, 7, "a"), 3u);
    EXPECT_EQ(find_pending_download(table, 5, "a"), 5u);
    EXPECT_EQ(find_pending_download(table, 0, "a"), 3u);
    EXPECT_EQ(find_pending_download(table, 0, "c"), std::nullopt);
    EXPECT_EQ(find_pending_download({}, 3, "a"), std::nullopt);
}

TEST(TransferIds, StartAtOneAndSkipZero) {
    asio::io_context io;
    ViewerFiles::Config c;
    c.executor = io.get_executor();
    ViewerFiles files(std::move(c));
    EXPECT_EQ(files.take_id(), 1u);
    files.set_next_id(UINT32_MAX);
    EXPECT_EQ(files.take_id(), UINT32_MAX);
    EXPECT_EQ(files.take_id(), 1u);
}

TEST(FileEvents, ProgressEveryMiBAndDoneNeverLost) {
    asio::io_context io;
    std::vector<DoneEvent> audited;
    ViewerFiles::Config c;
    c.executor = io.get_executor();
    c.on_done = [&](const DoneEvent& e) { audited.push_back(e); };
    auto files = std::make_shared<ViewerFiles>(std::move(c));
    TransferProgress p{files, 0, 3670016, 9, false};  // 3.5 MiB in 256 KiB steps
    for (std::uint64_t n = 262144; n <= 3670016; n += 262144) p.report(n);
    std::vector<std::uint64_t> seen;
    std::optional<FileEvent> e;
    const auto take = [&]() -> bool {
        e.reset();
        files->events()->try_receive([&](asio::error_code, FileEvent ev) { e = std::move(ev); });
        io.restart();
        io.poll();
        return e.has_value();
    };
    while (take()) seen.push_back(std::get<ProgressEvent>(*e).bytes);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1048576, 2097152, 3145728, 3670016}));
    // A full queue drops progress but keeps Done events in order, and their audit hook runs at once.
    for (int i = 0; i < 64; ++i) files->post(ProgressEvent{1, false, 0, 0});
    files->post(ProgressEvent{2, false, 0, 0});
    files->post(DoneEvent{3, false, true, "a", std::nullopt});
    files->post(DoneEvent{4, false, true, "b", std::nullopt});
    EXPECT_EQ(audited.size(), 2u);
    std::vector<std::uint32_t> ids;
    for (int round = 0; round < 80; ++round) {
        io.restart();
        io.poll();
        if (take()) {
            ids.push_back(std::visit([](const auto& x) -> std::uint32_t {
                if constexpr (requires { x.id; }) return x.id;
                return 0;
            }, *e));
        }
    }
    ASSERT_EQ(ids.size(), 66u);
    EXPECT_EQ(ids[64], 3u);
    EXPECT_EQ(ids[65], 4u);
}

}  // namespace
}  // namespace ryn::files::viewer
