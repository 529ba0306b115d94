/*
 * Checks how a host lists folders of its share for a viewer, on real files in a temporary folder.
 * Most tests call read_shared_directory directly with a new TransferRegistry and look at the
 * entries, the hidden count and the truncated mark. The last one sends requests through
 * SessionFileRequests over a loopback connection and reads each answer from the stream that the
 * host opens for it. The registry's callback collects activity events under a mutex, and its
 * after_folder_opened hook lets a test change the disk between opening a folder and reading it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "files/host/listing.hpp"
#include "files/host/session_requests.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::files::host {
namespace {

using namespace ryn::testing;

// `outside` lies next to the share and really exists, with a file in it. A request or link that
// leads there is therefore refused because of where it leads, not because nothing is found.
class HostListing : public ::testing::Test {
protected:
    void SetUp() override {
        share = tmp.path() / "share";
        outside = tmp.path() / "outside";
        fs::create_directories(share / "a" / "b");
        fs::create_directories(outside);
        write_file(outside / "secret.txt", pattern_bytes(10));
        write_file(share / "a" / "b" / "in_b.txt", pattern_bytes(3));
    }
    std::shared_ptr<TransferRegistry> make_registry() {
        TransferRegistry::Config c;
        c.share_dir = share.string();
        c.services = FileServices{pool.get_executor(), real_clock, statvfs_free_space, {}};
        // Work for the registry also runs on the pool's threads, so the vector is only touched
        // under the mutex.
        c.events = [this](FileActivity e) {
            std::lock_guard lock(mu);
            events.push_back(std::move(e));
            return true;
        };
        return std::make_shared<TransferRegistry>(std::move(c));
    }
    // Folds a listing or a refusal into one vector that a single comparison can check: folders get
    // a trailing slash, and a refusal becomes one element, its text after a \"!\". Each call makes
    // a new registry, so no state carries over from one request to the next.
    std::vector<std::string> listed(const std::string& request) {
        auto reg = make_registry();
        auto r = read_shared_directory(request, *reg);
        if (!r) return {"!" + r.error()};
        std::vector<std::string> out;
        for (const auto& e : r->entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
        return out;
    }

    TempDir tmp;
    fs::path share;
    fs::path outside;
    asio::thread_pool pool{2};
    std::shared_ptr<TaskClock> real_clock = std::make_shared<base::RealTaskClock>();
    std::mutex mu;
    std::vector<FileActivity> events;
};

TEST_F(HostListing, ListsOnlyWhatIsSafeToOffer) {
    write_file(share / "b.txt", pattern_bytes(5));
    write_file(share / "A.txt", pattern_bytes(5));
    fs::create_symlink(outside / "secret.txt", share / "link_out.txt");
    fs::create_directory_symlink(outside, share / "dir_out");
    // This link stays inside the share and is still left out of the listing, although a request
    // that goes through such a link is served.
    fs::create_symlink(share / "b.txt", share / "link_in.txt");
    ASSERT_EQ(::mkfifo((share / "fifo").c_str(), 0600), 0);
    (void)::mknod((share / "null_dev").c_str(), S_IFCHR | 0600, makedev(1, 3));  // when allowed
    write_file(share / "trailing.", pattern_bytes(1));
    write_file(share / "CON.txt", pattern_bytes(1));
    write_file(share / "bad\xFF" "name", pattern_bytes(1));
    write_file(share / "mark\xE2\x80\xAE" "txt", pattern_bytes(1));
    // Folders come before files. What remains of everything created above is the folder and two
    // plain files.
    EXPECT_EQ(listed(""), (std::vector<std::string>{"a/", "A.txt", "b.txt"}));
    EXPECT_EQ(listed("/"), listed("\\"));
    // The four left out for their names are counted, so the viewer can say so; links and special
    // files are not offered at all and are not counted.
    auto reg = make_registry();
    auto root = read_shared_directory("", *reg);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->hidden, 4u);
}

TEST_F(HostListing, HostileRequestsGetTheOneRefusalText) {
    fs::create_directory_symlink(outside, share / "dir_out");
    fs::create_directory_symlink(tmp.path(), share / "up");
    write_file(share / "file.txt", pattern_bytes(1));
    // The entries fail for different reasons: leaving the share, a form that is not a relative
    // path, a name not allowed, a file where a folder is needed, nothing there, or too long. Since
    // the text is the same for each, the answer does not tell a missing folder from a forbidden
    // one.
    const std::vector<std::string> hostile = {
        "..", "a/../..", "../outside", "//server/x", "C:", "a//b", "dir_out", "dir_out/", "up/outside",
        "file.txt", "missing", "a/b/c", std::string(8193, 'a'), "a\xFF", "CON", "a/b.",
    };
    for (const auto& r : hostile) EXPECT_EQ(listed(r), (std::vector<std::string>{"!Bu klasör açılamıyor."})) << r;
    // A trailing slash alone is no reason to refuse, unlike the doubled one in \"a//b\".
    EXPECT_EQ(listed("a/b/"), (std::vector<std::string>{"in_b.txt"}));
    auto reg = make_registry();
    auto ab = read_shared_directory("a\\b", *reg);
    ASSERT_TRUE(ab);
    EXPECT_EQ(ab->path, "a\\b");
}

TEST_F(HostListing, ALinkInsideTheShareThatStaysInsideIsServed) {
    fs::create_directory_symlink("a", share / "alias");
    EXPECT_EQ(listed("alias"), (std::vector<std::string>{"b/"}));
    // Absolute links too, as long as they lead back inside; one that leads out is refused.
    fs::create_directory_symlink(fs::canonical(share) / "a" / "b", share / "a" / "absolute");
    EXPECT_EQ(listed("a/absolute"), (std::vector<std::string>{"in_b.txt"}));
    fs::create_directory_symlink(fs::canonical(outside), share / "a" / "absolute_out");
    EXPECT_EQ(listed("a/absolute_out"), (std::vector<std::string>{"!Bu klasör açılamıyor."}));
}

TEST_F(HostListing, FolderSwappedForALinkAfterOpeningIsStillTheOneRead) {
    auto reg = make_registry();
    // The hook runs when the folder's descriptor is open but its entries are not yet read. The
    // rename moves the folder and the descriptor follows it, so the listing must show in_b.txt and
    // not the secret.txt that the path now leads to.
    reg->after_folder_opened = [&](int) {
        fs::rename(share / "a" / "b", share / "a" / "b_moved");
        fs::create_directory_symlink(outside, share / "a" / "b");
    };
    auto r = read_shared_directory("a/b", *reg);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].name, "in_b.txt");
    // And once swapped, the link itself is refused.
    reg->after_folder_opened = nullptr;
    EXPECT_FALSE(read_shared_directory("a/b", *reg));
}

TEST_F(HostListing, AReadingErrorMidWayMarksTheListingIncomplete) {
    write_file(share / "a" / "x.txt", pattern_bytes(1));
    auto reg = make_registry();
    // The folder's descriptor stops being a folder before it is read: the enumeration fails.
    const int not_a_folder = ::open((share / "a" / "x.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(not_a_folder, 0);
    // dup2 puts the regular file behind the same descriptor number, so the reader goes on with its
    // own descriptor and fails at the first attempt to read entries.
    reg->after_folder_opened = [&](int fd) { ASSERT_GE(::dup2(not_a_folder, fd), 0); };
    auto r = read_shared_directory("a", *reg);
    ::close(not_a_folder);
    ASSERT_TRUE(r) << "what was read is still a listing";
    EXPECT_TRUE(r->entries.empty());
    EXPECT_TRUE(r->truncated) << "an enumeration cut short by an error is not complete";
    reg->after_folder_opened = nullptr;
    auto whole = read_shared_directory("a", *reg);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->entries.size(), 2u);
    EXPECT_FALSE(whole->truncated);
}

TEST_F(HostListing, LimitsAndTruncation) {
    fs::create_directories(share / "many");
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    for (int i = 0; i < 5001; ++i) write_file(share / "many" / ("f" + std::to_string(i)), {});
    RYN_GCC_FALSE_ALARM_END
    fs::create_directory(share / "many" / "zz_folder");
    auto reg = make_registry();
    // 5001 files and one folder are 5002 entries, cut to 5000. By name zz_folder would come last
    // and be lost; it is kept because sorting puts folders first and happens before the cut.
    auto r = read_shared_directory("many", *reg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entries.size(), 5000u);
    EXPECT_TRUE(r->truncated);
    EXPECT_TRUE(r->entries.front().is_dir) << "the cut follows the sort, folders kept";
    fs::remove(share / "many" / "f0");
    fs::remove(share / "many" / "f1");
    // With two files removed exactly 5000 entries remain. Reaching the limit is not yet a cut, so
    // the mark must be off.
    auto exact = read_shared_directory("many", *reg);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->entries.size(), 5000u);
    EXPECT_FALSE(exact->truncated);
}

TEST_F(HostListing, EntryValuesAndTimes) {
    write_file(share / "old.txt", pattern_bytes(7));
    // 100 seconds before the epoch, for both access and modification time.
    const struct timespec times[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share / "old.txt").c_str(), times, 0), 0);
    auto reg = make_registry();
    auto r = read_shared_directory("", *reg);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entries.size(), 2u);
    // Entry 0 is the folder \"a\" from SetUp, whose size is given as 0 whatever the file system
    // says; entry 1 is old.txt.
    EXPECT_EQ(r->entries[0].size, 0u);
    EXPECT_TRUE(r->entries[0].modified);
    EXPECT_EQ(r->entries[1].size, 7u);
    EXPECT_FALSE(r->entries[1].modified) << "before 1970: no time";
}

// One answer as the viewer reads it. chunk_sizes counts entries per chunk, not bytes, so a test
// can see how the host split the list.
struct ListReply {
    ListHeader header;
    std::vector<std::size_t> chunk_sizes;
    std::vector<FileEntry> entries;
};

// Takes the next stream the host opens, reads the header and then chunks up to the end marker,
// which arrives as a chunk without a value. Any failure on the way gives no reply at all instead
// of a partial one.
asio::awaitable<std::optional<ListReply>> read_listing_stream(net::quic::Connection& viewer, TaskClock& clock) {
    auto stream = co_await viewer.accept_bi();
    if (!stream) co_return std::nullopt;
    auto frame = co_await read_stream_frame(stream->recv, clock);
    if (!frame) co_return std::nullopt;
    ListReply out;
    out.header = std::get<ListHeader>(std::get<StreamHeader>(*frame));
    for (;;) {
        auto chunk = co_await read_data_chunk(stream->recv, clock);
        if (!chunk) co_return std::nullopt;
        if (!*chunk) break;
        auto entries = decode_listing_chunk(**chunk);
        if (!entries) co_return std::nullopt;
        out.chunk_sizes.push_back(entries->size());
        out.entries.insert(out.entries.end(), entries->begin(), entries->end());
    }
    co_return out;
}

TEST_F(HostListing, OverLoopbackWithChunksEventAndRefusals) {
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    for (int i = 0; i < 251; ++i) write_file(share / "a" / ("f" + std::to_string(i)), {});
    RYN_GCC_FALSE_ALARM_END
    auto reg = make_registry();
    // The listing is read on the pool, which must let go of the test's runtime before it goes.
    run_settled(pool, 2, [&](asio::io_context&) -> asio::awaitable<void> {
        auto pair = co_await connect_pair();
        SessionFileRequests session(reg, pair.host, real_clock, co_await asio::this_coro::executor);
        // handle() returns no control message for a listing, because the answer comes on a stream
        // of its own, refusals included.
        EXPECT_FALSE(session.handle(wire::FileListReq{"a/"}));
        auto reply = co_await read_listing_stream(*pair.viewer, *real_clock);
        EXPECT_TRUE(reply);
        // The ASSERT macros leave with a plain return, which a coroutine does not allow; so the
        // check is an EXPECT, and this condition guards the access.
        if (reply) {
            EXPECT_EQ(reply->header, (ListHeader{"a/", "a", std::nullopt, false}));
            // The folder holds 251 new files and \"b\", 252 entries: a full chunk of 250 and a
            // rest of 2. The header carries both the request as sent, \"a/\", and the path as
            // understood, \"a\".
            EXPECT_EQ(reply->chunk_sizes, (std::vector<std::size_t>{250, 2}));
            EXPECT_EQ(reply->entries.front().name, "b");
        }
        EXPECT_FALSE(session.handle(wire::FileListReq{"../x"}));
        auto refused = co_await read_listing_stream(*pair.viewer, *real_clock);
        EXPECT_TRUE(refused);
        if (refused) {
            EXPECT_EQ(refused->header, (ListHeader{"../x", "", std::string("Bu klasör açılamıyor."), false}));
            EXPECT_TRUE(refused->entries.empty());
        }
        // A null registry stands for sharing switched off. The viewer still gets a header with a
        // text, but there is no registry to report an event to.
        SessionFileRequests off(nullptr, pair.host, real_clock, co_await asio::this_coro::executor);
        EXPECT_FALSE(off.handle(wire::FileListReq{"a"}));
        auto sharing_off = co_await read_listing_stream(*pair.viewer, *real_clock);
        EXPECT_TRUE(sharing_off);
        if (sharing_off) {
            EXPECT_EQ(sharing_off->header.error, std::string("Karşı bilgisayarda dosya paylaşımı kapalı."));
        }
        pair.viewer->close(0, "bitti");
    });
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 2u) << "one event per served listing, none while sharing is off";
    EXPECT_EQ(events[0].kind, FileActivityKind::Listed);
    EXPECT_EQ(events[0].name, "a/");
    EXPECT_TRUE(events[0].ok);
    EXPECT_EQ(events[0].bytes, 0u);
    EXPECT_FALSE(events[1].ok);
}

}  // namespace
}  // namespace ryn::files::host
