/*
 * Runs file transfers through a real host and a hand-driven viewer connected over QUIC on the
 * loopback address. The viewer sends its requests on the control stream; refusals and upload
 * acceptances come back there, while listings, file contents and upload results arrive on streams
 * the host opens. Each test starts a host with or without a transfer registry, connects, exchanges
 * messages in protocol order and shuts the host down before the io_context goes. Finished
 * transfers are also checked through the host's event channel and the files on disk.
 */
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "files/file_body.hpp"
#include "testing/co_assert.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/host_session_fakes.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;
using namespace ryn::testing;

namespace {

// One host and the viewer endpoint that talks to it, each with its own identity. start must
// complete before connect, which needs the handle for the host's address and the bound endpoint.
struct FilesHost {
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    std::shared_ptr<HostEventChannel> events;
    std::unique_ptr<HostHandle> handle;
    ryn::net::quic::EndpointPtr viewer_ep;
    identity::DeviceIdentity host_id = make_identity(51);
    identity::DeviceIdentity viewer_id = make_identity(52);

    // Starts the host with consent answered automatically. A null registry means that file sharing
    // is off.
    asio::awaitable<void> start(asio::io_context& io, std::shared_ptr<ryn::files::host::TransferRegistry> registry) {
        consent->auto_answer = 0;
        events = HostEventChannel::create(io.get_executor(), 64);
        HostConfig c;
        c.host_name = "Ev";
        // Port 0 lets the system choose a free port; connect later reads the real one from the
        // handle's local_addr.
        c.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.events = events;
        c.files = std::move(registry);
        auto h = co_await start_host(std::move(c), host_id, consent);
        EXPECT_TRUE(h.has_value());
        handle = std::move(*h);
        viewer_ep = *ryn::net::quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
    }
    asio::awaitable<ViewerOutcome> connect() {
        ryn::wire::ViewerControl first = hello();
        co_return co_await raw_viewer(viewer_ep, handle->local_addr, viewer_id, std::move(first));
    }
};

// Reads one message from the control stream. A failed read and an undecodable payload both give
// nullopt, so callers can compare the result with the expected message directly or treat it as the
// end of the stream.
asio::awaitable<std::optional<ryn::wire::HostControl>> next_answer(ryn::net::quic::RecvStream& r) {
    auto payload = co_await ryn::net::framing::read_frame(r, ryn::wire::kControlMaxPayload);
    if (!payload) co_return std::nullopt;
    auto msg = ryn::wire::decode_host_control(*payload);
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
}

// Waits for the next stream the host opens and reads its first frame. The stream is handed over
// through out, because the caller needs it to read the body or to finish its own half.
asio::awaitable<std::optional<files::StreamHeader>> next_stream_header(ryn::net::quic::Connection& c, files::TaskClock& clock,
                                                                       std::optional<ryn::net::quic::BiStream>& out) {
    auto s = co_await c.accept_bi();
    if (!s) co_return std::nullopt;
    auto frame = co_await files::read_stream_frame(s->recv, clock);
    // Moved after the read, which still uses s->recv, and before the frame is checked, so the
    // caller owns the stream even when no header came.
    out = std::move(*s);
    if (!frame) co_return std::nullopt;
    // std::get throws if the first frame is of another kind, so a stream that does not begin with
    // a header fails the test.
    co_return std::get<files::StreamHeader>(*frame);
}

TEST(HostSessionFiles, WhileSharingIsOffRequestsAreRefusedWithTheirText) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        FilesHost h;
        co_await h.start(io, nullptr);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
        const std::string off = "Karşı bilgisayarda dosya paylaşımı kapalı.";
        const ryn::wire::ViewerControl get = ryn::wire::FileGet{5, "a.txt"};
        co_await send_viewer_control(v.control.send, get);
        auto answer = co_await next_answer(v.control.recv);
        // The error carries the id of the request, which is how the viewer matches an answer to a
        // download or an offer.
        EXPECT_EQ(answer, (std::optional<ryn::wire::HostControl>(ryn::wire::FileError{5, off})));
        const ryn::wire::ViewerControl offer = ryn::wire::FilePutOffer{6, "b.txt", 3};
        co_await send_viewer_control(v.control.send, offer);
        answer = co_await next_answer(v.control.recv);
        EXPECT_EQ(answer, (std::optional<ryn::wire::HostControl>(ryn::wire::FileError{6, off})));
        // A listing has no id to put in a FileError, so its refusal comes as a list header on a
        // stream of its own, with the requested name and the same text.
        const ryn::wire::ViewerControl list = ryn::wire::FileListReq{"a"};
        co_await send_viewer_control(v.control.send, list);
        ryn::base::RealTaskClock clock;
        std::optional<ryn::net::quic::BiStream> stream;
        auto header = co_await next_stream_header(*v.conn, clock, stream);
        CO_ASSERT_TRUE(header.has_value());
        EXPECT_EQ(std::get<files::ListHeader>(*header), (files::ListHeader{"a", "", off, false}));
        co_await shutdown_host(std::move(h.handle));
    });
}

TEST(HostSessionFiles, ListDownloadAndUploadThroughTheSessionWithHostEvents) {
    ryn::testing::TempDir tmp;
    const auto share = tmp.path() / "share";
    // The folder for incoming files; the upload is expected there at the end, not beside a.bin.
    std::filesystem::create_directories(share / "Gelen Dosyalar");
    const auto content = ryn::testing::pattern_bytes(300000, 8);
    ryn::testing::write_file(share / "a.bin", content);
    // Declared before the registry and so destroyed after it, since the registry's services hold
    // this pool's executor.
    asio::thread_pool pool(2);
    auto clock = std::make_shared<ryn::base::RealTaskClock>();
    ryn::files::host::TransferRegistry::Config rc;
    rc.share_dir = share.string();
    rc.services = files::FileServices{pool.get_executor(), clock, [](int) { return std::nullopt; }, {}};
    auto registry = std::make_shared<ryn::files::host::TransferRegistry>(std::move(rc));
    // Lives outside the coroutine because it is checked after the loopback run has ended.
    std::vector<ryn::files::host::FileActivity> activity;
    run_loopback([&](asio::io_context& io) -> asio::awaitable<void> {
        FilesHost h;
        co_await h.start(io, registry);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));

        const ryn::wire::ViewerControl get = ryn::wire::FileGet{1, "a.bin"};
        co_await send_viewer_control(v.control.send, get);
        std::optional<ryn::net::quic::BiStream> stream;
        auto header = co_await next_stream_header(*v.conn, *clock, stream);
        CO_ASSERT_TRUE(header.has_value());
        // The header announces the full size, 300000 bytes, before any content follows.
        EXPECT_EQ(std::get<files::DownloadHeader>(*header), (files::DownloadHeader{1, "a.bin", content.size()}));
        auto body = co_await ryn::testing::read_body(stream->recv, *clock);
        EXPECT_EQ(body.data, content);
        // The file is taken: the viewer says so by finishing its half of the stream, as the
        // program's viewer does once the file is saved; the host reports the download after that.
        (void)stream->send.finish();

        const auto upload = ryn::testing::pattern_bytes(1000, 9);
        // An upload takes several steps tied together by id 2: offer on the control stream, wait
        // for the acceptance, then open a stream and send header, data, end mark and trailer.
        const ryn::wire::ViewerControl offer = ryn::wire::FilePutOffer{2, "up.bin", upload.size()};
        co_await send_viewer_control(v.control.send, offer);
        auto accepted = co_await next_answer(v.control.recv);
        EXPECT_EQ(accepted, (std::optional<ryn::wire::HostControl>(ryn::wire::FilePutAccept{2, true})));
        auto up = co_await v.conn->open_bi();
        CO_ASSERT_TRUE(up.has_value());
        const files::Frame up_header = files::StreamHeader{files::UploadHeader{2, "up.bin", upload.size()}};
        EXPECT_TRUE(co_await files::write_stream_frame(up->send, up_header));
        EXPECT_TRUE(co_await files::write_data_chunk(up->send, upload));
        EXPECT_TRUE(co_await files::write_end_of_data(up->send));
        // The hash follows the data, so the receiver can compare it with what it got before it
        // gives its verdict.
        const files::Frame trailer = files::Trailer{ryn::testing::sha256_hex(upload)};
        EXPECT_TRUE(co_await files::write_stream_frame(up->send, trailer));
        (void)up->send.finish();
        // The verdict comes on a new stream opened by the host, not on the upload's stream. A
        // second variable keeps the download's stream in place.
        std::optional<ryn::net::quic::BiStream> verdict_stream;
        auto verdict = co_await next_stream_header(*v.conn, *clock, verdict_stream);
        CO_ASSERT_TRUE(verdict.has_value());
        EXPECT_TRUE(std::get<files::UploadResultHeader>(*verdict).ok);

        // The two reports come in the order the transfers ended (bounded, as a busy machine may
        // take its time).
        for (int i = 0; i < 3000 && activity.size() < 2; ++i) {
            for (auto& e : drain_events(*h.events))
                if (auto* f = std::get_if<event::FileActivity>(&e.what)) activity.push_back(f->activity);
            if (activity.size() < 2) co_await ryn::testing::sleep_for(10ms);
        }
        co_await shutdown_host(std::move(h.handle));
    });
    ASSERT_EQ(activity.size(), 2u);
    // The download's report waits for the viewer's word, so the two may come in either order.
    if (activity[0].kind != ryn::files::host::FileActivityKind::Sent) std::swap(activity[0], activity[1]);
    EXPECT_EQ(activity[0].kind, ryn::files::host::FileActivityKind::Sent);
    EXPECT_TRUE(activity[0].ok);
    EXPECT_EQ(activity[0].sha256, ryn::testing::sha256_hex(content));
    EXPECT_EQ(activity[1].kind, ryn::files::host::FileActivityKind::Received);
    EXPECT_EQ(activity[1].name, "up.bin");
    // The bytes are generated again from the same size and seed, because upload was local to the
    // coroutine.
    EXPECT_EQ(ryn::testing::read_file(share / "Gelen Dosyalar" / "up.bin"), ryn::testing::pattern_bytes(1000, 9));
}

// A viewer floods the host with downloads it never takes the streams of. Each request still ends
// with its text: a few refusals on streams of their own (the session's refusal permits, as far as
// the viewer's stream credit goes), every other one on the control stream at once, so the host
// holds no waiting refusal per request. The wait is bounded by the 10 s a refusal stream could
// wait for credit.
TEST(HostSessionFiles, AFloodOfDownloadRequestsEndsEachOnTheControlStreamOncePermitsAreOut) {
    ryn::testing::TempDir tmp;
    const auto share = tmp.path() / "share";
    // The folder stays empty, so yok.bin is missing in both cases.
    std::filesystem::create_directories(share);
    asio::thread_pool pool(2);
    auto clock = std::make_shared<ryn::base::RealTaskClock>();
    struct Case {
        const char* name;
        // Written into the registry's count before the host starts. 64 fills every place, so a
        // request is refused before its file is looked for; 0 lets requests through to the missing
        // file.
        std::uint64_t already_running;
        std::string text;
        std::uint32_t requests;  // each missing file waits for one of three sending slots first
    };
    const std::string kTooMany = "Aynı anda çok fazla dosya isteği var. Biraz sonra yeniden deneyin.";
    const Case cases[] = {
        {"past the downloads in progress", 64, kTooMany, 160},
        {"missing files", 0, "Bu dosya indirilemiyor.", 140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ryn::files::host::TransferRegistry::Config rc;
        rc.share_dir = share.string();
        rc.services = files::FileServices{pool.get_executor(), clock, [](int) { return std::nullopt; }, {}};
        // A new registry for each case, so no count is carried over from the case before.
        auto registry = std::make_shared<ryn::files::host::TransferRegistry>(std::move(rc));
        registry->downloads_running = c.already_running;
        run_loopback([&](asio::io_context& io) -> asio::awaitable<void> {
            FilesHost h;
            co_await h.start(io, registry);
            auto v = co_await h.connect();
            CO_ASSERT_TRUE(v.reply && std::holds_alternative<ryn::wire::HelloAck>(*v.reply));
            const std::uint32_t kRequests = c.requests;
            // The viewer never accepts a stream, so this credit is not renewed. At most 100
            // refusals can have streams of their own, which leaves at least 160 - 100 = 60 or 140
            // - 100 = 40 for the control stream.
            constexpr std::uint32_t kViewerStreamCredit = 100;  // what the viewer lets the host open
            std::uint32_t answered = 0;
            bool wrong = false;
            bool reader_done = false;
            // Runs beside the sending loop and captures the locals around it by reference, so the
            // outer coroutine must not end before reader_done is set.
            auto read_answers = [&]() -> asio::awaitable<void> {
                while (answered < kRequests - kViewerStreamCredit) {
                    auto answer = co_await next_answer(v.control.recv);
                    // No answer means that the connection was closed or the message could not be
                    // read; leaving the loop still sets reader_done.
                    if (!answer) break;
                    auto* e = std::get_if<ryn::wire::FileError>(&*answer);
                    // Missing files hold their download's count until their refusal is on its
                    // way, so later requests may find all 64 taken.
                    if (!e || (e->message != c.text && e->message != kTooMany) || e->id == 0 || e->id > kRequests)
                        wrong = true;
                    ++answered;
                }
                reader_done = true;
            };
            asio::co_spawn(io, read_answers(), asio::detached);
            // Ids start at 1, which lets the reader treat 0 and anything above kRequests as wrong.
            for (std::uint32_t id = 1; id <= kRequests; ++id) {
                const ryn::wire::ViewerControl get = ryn::wire::FileGet{id, "yok.bin"};
                co_await send_viewer_control(v.control.send, get);
            }
            const auto limit = std::chrono::steady_clock::now() + 10s;
            // Sleeping hands the thread to the reader and the host. If answers stay out, the loop
            // ends at the limit and the check below fails instead of hanging.
            while (answered < kRequests - kViewerStreamCredit && std::chrono::steady_clock::now() < limit)
                co_await sleep_for(10ms);
            EXPECT_GE(answered, kRequests - kViewerStreamCredit);
            EXPECT_FALSE(wrong);
            // Refused requests must not push the count past the limit, not even when it started at
            // 64.
            EXPECT_LE(registry->downloads_running.load(), ryn::files::host::kMaxDownloadsAdmitted);
            // Closing also wakes a reader still waiting for an answer, so the wait for reader_done
            // comes to an end.
            v.conn->close(0, "bitti");
            while (!reader_done) co_await sleep_for(5ms);
            // The session may still be writing answers: its task ends before the runtime goes.
            auto shared = h.handle->shared;
            // shared was copied out first, because the handle is given away here and the wait
            // below still needs the host's state.
            co_await shutdown_host(std::move(h.handle));
            co_await shared->connection_tasks_ended();
        });
    }
}

}  // namespace
