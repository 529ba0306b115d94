#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "files/file_body.hpp"
#include "testing/host/file_transfer_loopback.hpp"
#include "testing/host/host_loopback.hpp"
#include "testing/host/host_session_fakes.hpp"

using namespace std::chrono_literals;
using namespace ryn;
using namespace ryn::host;
using namespace ryn::testing;

namespace {

#define CO_ASSERT_TRUE(c)               \
    if (!(c)) {                         \
        ADD_FAILURE() << "failed: " #c; \
        co_return;                      \
    }

struct FilesHost {
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    std::shared_ptr<HostEventChannel> events;
    std::unique_ptr<HostHandle> handle;
    quic::EndpointPtr viewer_ep;
    identity::DeviceIdentity host_id = make_identity(51);
    identity::DeviceIdentity viewer_id = make_identity(52);

    asio::awaitable<void> start(asio::io_context& io, std::shared_ptr<files::TransferRegistry> registry) {
        consent->auto_answer = 0;
        events = HostEventChannel::create(io.get_executor(), 64);
        HostConfig c;
        c.host_name = "Ev";
        c.bind_addr = SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
        c.events = events;
        c.files = std::move(registry);
        auto h = co_await start_host(std::move(c), host_id, consent);
        EXPECT_TRUE(h.has_value());
        handle = std::move(*h);
        viewer_ep = *quic::Endpoint::bind(io.get_executor(), SocketAddress(asio::ip::make_address("127.0.0.1"), 0));
    }
    asio::awaitable<ViewerOutcome> connect() {
        protocol::ViewerControl first = hello();
        co_return co_await raw_viewer(viewer_ep, handle->local_addr, viewer_id, std::move(first));
    }
};

asio::awaitable<void> send(quic::SendStream& s, const protocol::ViewerControl& m) {
    auto frame = protocol::encode_viewer_control(m, protocol::kControlMaxPayload);
    co_await framing::send_frame_bytes(s, *frame);
}

asio::awaitable<std::optional<protocol::HostControl>> next_answer(quic::RecvStream& r) {
    auto payload = co_await framing::read_frame(r, protocol::kControlMaxPayload);
    if (!payload) co_return std::nullopt;
    auto msg = protocol::decode_host_control(*payload);
    if (!msg) co_return std::nullopt;
    co_return std::move(*msg);
}

asio::awaitable<std::optional<files::StreamHeader>> next_stream_header(quic::Connection& c, files::TaskClock& clock,
                                                                       std::optional<quic::BiStream>& out) {
    auto s = co_await c.accept_bi();
    if (!s) co_return std::nullopt;
    auto frame = co_await files::read_stream_frame(s->recv, clock);
    out = std::move(*s);
    if (!frame) co_return std::nullopt;
    co_return std::get<files::StreamHeader>(*frame);
}

TEST(HostSessionFiles, WhileSharingIsOffRequestsAreRefusedWithTheirText) {
    run_loopback([](asio::io_context& io) -> asio::awaitable<void> {
        FilesHost h;
        co_await h.start(io, nullptr);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<protocol::HelloAck>(*v.reply));
        const std::string off = "Karşı bilgisayarda dosya paylaşımı kapalı.";
        const protocol::ViewerControl get = protocol::FileGet{5, "a.txt"};
        co_await send(v.control.send, get);
        auto answer = co_await next_answer(v.control.recv);
        EXPECT_EQ(answer, (std::optional<protocol::HostControl>(protocol::FileError{5, off})));
        const protocol::ViewerControl offer = protocol::FilePutOffer{6, "b.txt", 3};
        co_await send(v.control.send, offer);
        answer = co_await next_answer(v.control.recv);
        EXPECT_EQ(answer, (std::optional<protocol::HostControl>(protocol::FileError{6, off})));
        const protocol::ViewerControl list = protocol::FileListReq{"a"};
        co_await send(v.control.send, list);
        host::RealTaskClock clock;
        std::optional<quic::BiStream> stream;
        auto header = co_await next_stream_header(*v.conn, clock, stream);
        CO_ASSERT_TRUE(header.has_value());
        EXPECT_EQ(std::get<files::ListHeader>(*header), (files::ListHeader{"a", "", off, false}));
        co_await shutdown_host(std::move(h.handle));
    });
}

TEST(HostSessionFiles, ListDownloadAndUploadThroughTheSessionWithHostEvents) {
    ryn::testing::TempDir tmp;
    const auto share = tmp.path() / "share";
    std::filesystem::create_directories(share / "Gelen Dosyalar");
    const auto content = ryn::testing::pattern_bytes(300000, 8);
    ryn::testing::write_file(share / "a.bin", content);
    asio::thread_pool pool(2);
    auto clock = std::make_shared<host::RealTaskClock>();
    files::TransferRegistry::Config rc;
    rc.share_dir = share.string();
    rc.services = files::FileServices{pool.get_executor(), clock, [](int) { return std::nullopt; }, {}};
    auto registry = std::make_shared<files::TransferRegistry>(std::move(rc));
    std::vector<files::FileActivity> activity;
    run_loopback([&](asio::io_context& io) -> asio::awaitable<void> {
        FilesHost h;
        co_await h.start(io, registry);
        auto v = co_await h.connect();
        CO_ASSERT_TRUE(v.reply && std::holds_alternative<protocol::HelloAck>(*v.reply));

        const protocol::ViewerControl get = protocol::FileGet{1, "a.bin"};
        co_await send(v.control.send, get);
        std::optional<quic::BiStream> stream;
        auto header = co_await next_stream_header(*v.conn, *clock, stream);
        CO_ASSERT_TRUE(header.has_value());
        EXPECT_EQ(std::get<files::DownloadHeader>(*header), (files::DownloadHeader{1, "a.bin", content.size()}));
        auto body = co_await ryn::testing::read_body(stream->recv, *clock);
        EXPECT_EQ(body.data, content);

        const auto upload = ryn::testing::pattern_bytes(1000, 9);
        const protocol::ViewerControl offer = protocol::FilePutOffer{2, "up.bin", upload.size()};
        co_await send(v.control.send, offer);
        auto accepted = co_await next_answer(v.control.recv);
        EXPECT_EQ(accepted, (std::optional<protocol::HostControl>(protocol::FilePutAccept{2, true})));
        auto up = co_await v.conn->open_bi();
        CO_ASSERT_TRUE(up.has_value());
        const files::Frame up_header = files::StreamHeader{files::UploadHeader{2, "up.bin", upload.size()}};
        EXPECT_TRUE(co_await files::write_stream_frame(up->send, up_header));
        EXPECT_TRUE(co_await files::write_data_chunk(up->send, upload));
        EXPECT_TRUE(co_await files::write_end_of_data(up->send));
        const files::Frame trailer = files::Trailer{ryn::testing::sha256_hex(upload)};
        EXPECT_TRUE(co_await files::write_stream_frame(up->send, trailer));
        (void)up->send.finish();
        std::optional<quic::BiStream> verdict_stream;
        auto verdict = co_await next_stream_header(*v.conn, *clock, verdict_stream);
        CO_ASSERT_TRUE(verdict.has_value());
        EXPECT_TRUE(std::get<files::UploadResultHeader>(*verdict).ok);

        for (auto& e : drain_events(*h.events))
            if (auto* f = std::get_if<event::FileActivity>(&e.what)) activity.push_back(f->activity);
        co_await shutdown_host(std::move(h.handle));
    });
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_EQ(activity[0].kind, files::FileActivityKind::Sent);
    EXPECT_TRUE(activity[0].ok);
    EXPECT_EQ(activity[0].sha256, ryn::testing::sha256_hex(content));
    EXPECT_EQ(activity[1].kind, files::FileActivityKind::Received);
    EXPECT_EQ(activity[1].name, "up.bin");
    EXPECT_EQ(ryn::testing::read_file(share / "Gelen Dosyalar" / "up.bin"), ryn::testing::pattern_bytes(1000, 9));
}

}  // namespace
