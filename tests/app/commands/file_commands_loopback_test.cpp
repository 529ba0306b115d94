// The page's file commands through the command table, against the real host engine with its file
// service over QUIC on 127.0.0.1, inside one process: the host's share is listed, a file comes
// down and one goes up whole, a download is cancelled half-way, and a host whose file sharing is
// off answers with its refusal text.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/audit/audit_log.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/command_error_json.hpp"
#include "files/host/transfer_registry.hpp"
#include "files/viewer/viewer_files.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "platform/protect/protect.hpp"
#include "testing/co_assert.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_key_store.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/viewer_host_loopback.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/media/test_pattern.hpp"
#include "testing/temp_dir.hpp"
#include "testing/seeded_identity.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryn::testing::co_eventually;
using ryn::testing::make_identity;
using nlohmann::json;
using ryn::testing::pattern_bytes;
using ryn::testing::read_file;
using ryn::testing::sha256_hex;
using ryn::testing::write_file;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A list of texts built without an initializer list (g++ 12 miscompiles those inside coroutines).
template <class... T>
std::vector<std::string> strings(T... texts) {
    std::vector<std::string> out;
    (out.emplace_back(texts), ...);
    return out;
}

std::shared_ptr<shell::AppState> viewer_app_state(const fs::path& data_dir) {
    auto conn = audit::open_memory_audit_db(true);
    auto audit = std::make_shared<audit::AuditLog>(std::move(*conn), true);
    settings::Settings s;
    s.viewer_name = "izleyici";
    auto settings = std::make_shared<settings::SettingsStore>(s, data_dir, ryn::testing::fake_protector(), false);
    return std::make_shared<shell::AppState>(data_dir, make_identity(5), audit, settings, std::vector<shell::AppNotice>{}, std::nullopt);
}

std::string outcome_text(const shell::CommandOutcome& o) {
    if (auto* j = std::get_if<shell::CommandJson>(&o)) return "json " + j->json;
    if (auto* e = std::get_if<wire::CommandError>(&o)) return "error " + write_command_error_json(*e);
    if (auto* r = std::get_if<shell::CommandRejection>(&o)) return "reject " + r->text;
    return "bytes";
}

// A sharing host (file sharing on when `share` is given) and a viewer driven through the command
// table, both on one io_context.
struct FileLoopback {
    asio::io_context& io;
    asio::thread_pool blocking{2};
    testing::TempDir tmp;
    fs::path share = tmp.path() / "paylasim";
    fs::path downloads = tmp.path() / "Downloads";
    std::shared_ptr<media::pipeline::CaptureHandle> capture;
    std::unique_ptr<host::HostHandle> host;
    ryn::testing::FakeViewerHost viewer_host;
    std::shared_ptr<viewer::ViewerState> viewer;
    std::shared_ptr<shell::AppState> state = viewer_app_state(tmp.path() / "veri");
    std::unique_ptr<CommandDispatcher> dispatcher;

    explicit FileLoopback(asio::io_context& i) : io(i), viewer_host(i.get_executor(), make_identity(77)) {
        fs::create_directories(share / "Gelen Dosyalar");
        fs::create_directories(downloads);
        fs::create_directories(tmp.path() / "veri");
        viewer_host.downloads = downloads.string();
        viewer = std::make_shared<viewer::ViewerState>(viewer_host);
        viewer->options().handshake_timeout = 10s;
        CommandServices s;
        s.runtime = io.get_executor();
        s.blocking = blocking.get_executor();
        s.viewer = viewer;
        dispatcher = std::make_unique<CommandDispatcher>(std::move(s));
    }

    asio::awaitable<void> start_host(bool file_sharing) {
        auto started = media::pipeline::start_capture(ryn::testing::test_pattern_config(160, 120, 15));
        EXPECT_TRUE(started.has_value());
        if (started) capture = *started;
        host::HostConfig c;
        c.host_name = "Ofis";
        c.bind_addr = host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.video = capture;
        c.input_tx = std::make_shared<host::session::InputSink>(io.get_executor(), 64);
        c.events = host::HostEventChannel::create(io.get_executor(), 256);
        if (file_sharing) {
            files::host::TransferRegistry::Config rc;
            rc.share_dir = share.string();
            rc.services = files::FileServices{blocking.get_executor(), base::real_task_clock(), files::statvfs_free_space, {}};
            auto registry = std::make_shared<files::host::TransferRegistry>(std::move(rc));
            registry->incoming_dir = fs::canonical(share / "Gelen Dosyalar").string();
            c.files = registry;
        }
        auto h = co_await host::start_host(std::move(c), make_identity(11), std::make_shared<ryn::testing::ScriptedConsent>(0));
        EXPECT_TRUE(h.has_value());
        if (h) host = std::move(*h);
    }

    // One command through the table, answered from its task.
    asio::awaitable<std::string> call(std::string name, std::string args) {
        using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;
        auto answered = std::make_shared<Channel>(io.get_executor(), 1);
        dispatcher->dispatch(state, name, std::move(args), [answered](shell::CommandOutcome o) {
            answered->try_send(asio::error_code{}, outcome_text(o));
        });
        auto [ec, text] = co_await answered->async_receive(kTuple);
        co_return ec ? std::string("no answer") : text;
    }

    asio::awaitable<bool> connect() {
        auto fp = identity::PeerIdentity::from_public_key(make_identity(11).public_key()).fingerprint_hex;
        auto target = "127.0.0.1:" + std::to_string(host->local_addr.port());
        json args;
        args["target"] = target;
        args["pinCode"] = nullptr;
        args["acceptFingerprint"] = fp;
        auto r = co_await call("viewer_connect", args.dump());
        EXPECT_EQ(r.rfind("json ", 0), 0u) << r;
        co_return r.rfind("json ", 0) == 0;
    }

    // The "ryn://file-event" payloads sent so far, parsed.
    std::vector<json> file_events() {
        std::vector<json> out;
        for (auto& p : viewer_host.sink.named(event_name::file_event)) out.push_back(json::parse(p));
        return out;
    }
    std::vector<json> progress_events(std::uint32_t id) {
        std::vector<json> out;
        for (auto& e : file_events())
            if (e["tip"] == "progress" && e["id"] == id) out.push_back(e);
        return out;
    }
    std::optional<json> done_event(std::uint32_t id, bool up) {
        for (auto& e : file_events())
            if (e["tip"] == "done" && e["id"] == id && e["up"] == up) return e;
        return std::nullopt;
    }

    viewer::ViewerState& viewer_state() { return *viewer; }
    void stop() {
        viewer::close_active_viewer(*viewer);
        if (host) host::stop_host(*host);
        host.reset();
        if (capture) capture->stop();
    }
    // The blocking work of the file service ends before what it uses goes.
    ~FileLoopback() { blocking.join(); }
};

// `after_join` looks at what is left once the viewer's tasks were joined, before anything goes.
template <class F>
void run_file_loopback(F body, std::chrono::seconds limit = 120s, std::function<void(FileLoopback&)> after_join = {}) {
    ryn::testing::run_viewer_loopback<FileLoopback>(std::move(body), limit, 30s, std::move(after_join));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileCommandsLoopback, ListDownloadUploadAndCancelThroughTheCommands) {
    run_file_loopback([](FileLoopback& lb) -> asio::awaitable<void> {
        const auto report = pattern_bytes((1u << 20) + 1, 7);
        fs::create_directories(lb.share / "Belgeler");
        write_file(lb.share / "Belgeler" / "rapor.pdf", report);
        // Names the viewer's side cannot use are left out of the list, and counted.
        write_file(lb.share / "soru?.txt", pattern_bytes(1));
        write_file(lb.share / "nokta.", pattern_bytes(1));
        {
            // Large enough that a cancel sent after the first progress event lands half-way.
            std::ofstream big(lb.share / "büyük.bin", std::ios::binary);
            big.seekp((std::streamoff{512} << 20) - 1);
            big.put('\0');
        }
        const auto outgoing = pattern_bytes(300'000, 9);
        write_file(lb.tmp.path() / "gönder.txt", outgoing);

        co_await lb.start_host(true);
        CO_ASSERT_TRUE(lb.host);
        // Before any session the commands answer as every session command does.
        EXPECT_EQ(co_await lb.call("ft_list", R"({"path":null})"),
                  R"(error {"kind":"no_session","message":"Açık bir bağlantı yok."})");
        CO_ASSERT_TRUE(co_await lb.connect());

        // The share's root, then one folder, in the reply form the page reads.
        auto root = co_await lb.call("ft_list", R"({"path":null})");
        CO_ASSERT_TRUE(root.rfind("json ", 0) == 0);
        auto listing = nlohmann::ordered_json::parse(root.substr(5));
        std::vector<std::string> keys;
        for (auto& [k, v] : listing.items()) keys.push_back(k);
        EXPECT_EQ(keys, strings("path", "entries", "truncated", "hidden"));
        EXPECT_EQ(listing["path"], "");
        EXPECT_EQ(listing["truncated"], false);
        EXPECT_EQ(listing["hidden"], 2);
        std::vector<std::string> names;
        for (auto& e : listing["entries"]) names.push_back(e["name"]);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, strings("Belgeler", "Gelen Dosyalar", "büyük.bin"));
        auto folder = co_await lb.call("ft_list", R"({"path":"Belgeler"})");
        CO_ASSERT_TRUE(folder.rfind("json ", 0) == 0);
        auto entries = nlohmann::ordered_json::parse(folder.substr(5))["entries"];
        CO_ASSERT_TRUE(entries.size() == 1u);
        keys.clear();
        for (auto& [k, v] : entries[0].items()) keys.push_back(k);
        EXPECT_EQ(keys, strings("name", "is_dir", "size", "modified"));
        EXPECT_EQ(entries[0]["name"], "rapor.pdf");
        EXPECT_EQ(entries[0]["is_dir"], false);
        EXPECT_EQ(entries[0]["size"], report.size());
        EXPECT_TRUE(entries[0]["modified"].is_number_integer());

        // Paths out of the share are refused before anything is asked of the host; a leading
        // separator only starts the path inside the share, where the host has no such file.
        EXPECT_EQ(co_await lb.call("ft_list", R"({"path":"Belgeler\\..\\.."})"),
                  R"(error {"kind":"protocol","message":"Bu klasör açılamıyor."})");
        EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"..\\gizli.txt"})"),
                  R"(error {"kind":"protocol","message":"Bu dosya indirilemiyor."})");
        EXPECT_EQ(co_await lb.call("ft_upload", R"({"localPath":"gönder.txt"})"),
                  R"(error {"kind":"io","message":"Dosya okunamadı."})");
        EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"/etc/passwd"})"), "json 1");
        CO_ASSERT_TRUE(co_await co_eventually([&] { return lb.done_event(1, false).has_value(); }));
        EXPECT_EQ(lb.done_event(1, false)->dump(),
                  R"({"id":1,"msg":"Bu dosya indirilemiyor.","name":"passwd","ok":false,"tip":"done","up":false})");

        // Download: the id at once, progress and the end as file events, the bytes whole.
        EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"Belgeler\\rapor.pdf"})"), "json 2");
        CO_ASSERT_TRUE(co_await co_eventually([&] { return lb.done_event(2, false).has_value(); }));
        EXPECT_EQ(lb.done_event(2, false)->dump(), R"({"id":2,"msg":null,"name":"rapor.pdf","ok":true,"tip":"done","up":false})");
        auto got = read_file(lb.downloads / "rapor.pdf");
        EXPECT_EQ(got.size(), report.size());
        EXPECT_EQ(sha256_hex(got), sha256_hex(report));
        auto progress = lb.progress_events(2);
        CO_ASSERT_TRUE(!progress.empty());
        EXPECT_EQ(progress.front().dump(), R"({"bytes":0,"id":2,"name":"rapor.pdf","tip":"progress","total":0,"up":false})");
        EXPECT_EQ(progress.back().dump(),
                  R"({"bytes":1048577,"id":2,"name":"rapor.pdf","tip":"progress","total":1048577,"up":false})");

        // Upload: lands in the host's incoming folder under its name; no partial file is left.
        const std::string local = (lb.tmp.path() / "gönder.txt").string();
        json upload;
        upload["localPath"] = local;
        EXPECT_EQ(co_await lb.call("ft_upload", upload.dump()), "json 3");
        CO_ASSERT_TRUE(co_await co_eventually([&] { return lb.done_event(3, true).has_value(); }));
        EXPECT_EQ(lb.done_event(3, true)->dump(), R"({"id":3,"msg":null,"name":"gönder.txt","ok":true,"tip":"done","up":true})");
        EXPECT_EQ(lb.progress_events(3).front().dump(),
                  R"({"bytes":0,"id":3,"name":"gönder.txt","tip":"progress","total":300000,"up":true})");
        const auto incoming = lb.share / "Gelen Dosyalar";
        EXPECT_EQ(names_in(incoming), strings("gönder.txt"));
        EXPECT_EQ(sha256_hex(read_file(incoming / "gönder.txt")), sha256_hex(outgoing));

        // Cancel half-way: once bytes have moved, the cancel ends the transfer as cancelled and
        // the partial file goes.
        EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"büyük.bin"})"), "json 4");
        CO_ASSERT_TRUE(co_await co_eventually([&] {
            for (auto& e : lb.progress_events(4))
                if (e["bytes"] > 0) return true;
            return false;
        }));
        EXPECT_EQ(co_await lb.call("ft_cancel", R"({"id":4})"), "json null");
        CO_ASSERT_TRUE(co_await co_eventually([&] { return lb.done_event(4, false).has_value(); }));
        auto cancelled = *lb.done_event(4, false);
        EXPECT_EQ(cancelled["ok"], false);
        EXPECT_EQ(cancelled["msg"], "İptal edildi.");
        CO_ASSERT_TRUE(co_await co_eventually([&] { return names_in(lb.downloads) == strings("rapor.pdf"); }));

        // The viewer's audit rows: one per finished transfer.
        EXPECT_GE(lb.viewer_host.audit_rows().size(), 3u);

        // After the session: no session again.
        EXPECT_EQ(co_await lb.call("viewer_disconnect", "{}"), "json true");
        EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"büyük.bin"})"),
                  R"(error {"kind":"no_session","message":"Açık bir bağlantı yok."})");
        EXPECT_EQ(co_await lb.call("ft_cancel", R"({"id":0})"),
                  R"(error {"kind":"no_session","message":"Açık bir bağlantı yok."})");
        lb.stop();
    });
}

// The program ends while a download and an upload both run: ending the viewer waits for every
// file task of the session, so none of them is left to touch the viewer's state after it.
TEST(FileCommandsLoopback, EndingMidTransferWaitsForEveryFileTask) {
    std::weak_ptr<files::viewer::ViewerFiles> files_seen;
    run_file_loopback(
        [&files_seen](FileLoopback& lb) -> asio::awaitable<void> {
            auto make_big = [](const fs::path& path) {
                std::ofstream big(path, std::ios::binary);
                big.seekp((std::streamoff{512} << 20) - 1);
                big.put('\0');
            };
            make_big(lb.share / "büyük.bin");
            make_big(lb.tmp.path() / "giden.bin");
            co_await lb.start_host(true);
            CO_ASSERT_TRUE(lb.host);
            CO_ASSERT_TRUE(co_await lb.connect());
            EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"büyük.bin"})"), "json 1");
            json upload;
            upload["localPath"] = (lb.tmp.path() / "giden.bin").string();
            EXPECT_EQ(co_await lb.call("ft_upload", upload.dump()), "json 2");
            auto moving = [&](std::uint32_t id) {
                for (auto& e : lb.progress_events(id))
                    if (e["bytes"] > 0) return true;
                return false;
            };
            CO_ASSERT_TRUE(co_await co_eventually([&] { return moving(1) && moving(2); }));
            auto session = lb.viewer->current_session();
            CO_ASSERT_TRUE(session);
            files_seen = session->files;
            // The program ends here, with both transfers under way.
        },
        120s,
        [&files_seen](FileLoopback&) {
            // Only the session's tasks held the file-transfer record; once they were joined it is gone.
            EXPECT_TRUE(files_seen.expired());
        });
}

TEST(FileCommandsLoopback, SharingOffOnTheHostReachesThePageWithItsText) {
    run_file_loopback([](FileLoopback& lb) -> asio::awaitable<void> {
        co_await lb.start_host(false);
        CO_ASSERT_TRUE(lb.host);
        CO_ASSERT_TRUE(co_await lb.connect());
        EXPECT_EQ(co_await lb.call("ft_list", R"({"path":null})"),
                  R"(error {"kind":"io","message":"Karşı bilgisayarda dosya paylaşımı kapalı."})");
        // A download asked for anyway is answered by the host's refusal in its end event.
        EXPECT_EQ(co_await lb.call("ft_download", R"({"path":"a.txt"})"), "json 1");
        CO_ASSERT_TRUE(co_await co_eventually([&] { return lb.done_event(1, false).has_value(); }));
        EXPECT_EQ(lb.done_event(1, false)->dump(),
                  R"({"id":1,"msg":"Karşı bilgisayarda dosya paylaşımı kapalı.","name":"a.txt","ok":false,"tip":"done","up":false})");
        EXPECT_TRUE(names_in(lb.downloads).empty());
        lb.stop();
    });
}

}  // namespace
}  // namespace ryn::app::commands
