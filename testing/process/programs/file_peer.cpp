// One end of a file-transfer session in a process of its own, for tests that end the other
// process abruptly. The session's file requests travel on a control stream as framed control
// messages, the way a real session carries them; everything else is the file service itself.
//
//   file_peer host SHARE_FOLDER
//       Serves the folder to one viewer on 127.0.0.1. Lines: "port N", "event KIND ok|fail NAME",
//       "closed", "ended". Ends once the connection is gone and its transfers have finished.
//   file_peer viewer PORT DOWNLOADS_FOLDER download SHARE_PATH
//   file_peer viewer PORT DOWNLOADS_FOLDER upload LOCAL_FILE
//       Runs one transfer. Lines: "connected", "progress BYTES TOTAL", "done ok NAME" or
//       "done fail NAME · MESSAGE", "ended".
//
// Both ends notice a vanished peer within about two seconds (short idle time-out, keep-alives).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/host/session_requests.hpp"
#include "files/viewer/file_commands.hpp"
#include "files/viewer/host_streams.hpp"
#include "net/framing/framing.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/self_signed.hpp"
#include "wire/frame.hpp"
#include "testing/eventually.hpp"

using namespace ryn;
using namespace ryn::base;
using namespace std::chrono_literals;
using ryn::testing::sleep_for;

namespace {

// Held for the whole of `say`, so lines printed from the two io_context threads, from event
// callbacks and from `main` cannot mix. `std::endl` flushes each line, which matters because
// standard output is a pipe in a test: buffered text would reach the reader late, or be lost if
// the process is killed.
std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

// The certificate bytes are ignored, so every certificate passes. Both ends need this, because
// each makes a fresh self-signed identity at start and nothing tells the other what to expect.
ryn::identity::trust::CertVerifier accept_any() {
    return [](std::span<const std::uint8_t>) { return ryn::identity::trust::CertCheck{ryn::identity::trust::CertVerdict::accept, {}}; };
}

// Used by both ends. The keep-alive interval has to stay well below the idle time-out: at 400 ms
// against 2000 ms, a quiet but living connection has several chances to show itself before it is
// dropped, while a killed peer is noticed after about two seconds. The stream window is 4 × 2^20 =
// 4194304 bytes.
ryn::identity::trust::TransportSettings settings() {
    ryn::identity::trust::TransportSettings t;
    t.initial_rtt = 10ms;
    t.max_idle_timeout = 2000ms;
    t.keep_alive_interval = 400ms;
    t.stream_receive_window = 4u << 20;
    return t;
}

// Reduces a failure to an empty optional, without the reason; both callers then end with status 2.
std::optional<ryn::net::quic::SelfSigned> identity(const char* name) {
    auto id = ryn::net::quic::make_self_signed_ed25519(name);
    if (!id) return std::nullopt;
    return std::move(id).value();
}

// Gives the KIND word of an "event" line, so a change of spelling here changes what tests read. A
// value outside the three cases becomes "?".
const char* kind_text(ryn::files::host::FileActivityKind k) {
    switch (k) {
        case ryn::files::host::FileActivityKind::Listed: return "Listed";
        case ryn::files::host::FileActivityKind::Sent: return "Sent";
        case ryn::files::host::FileActivityKind::Received: return "Received";
    }
    return "?";
}

// ---- the host -----------------------------------------------------------------------------------

asio::awaitable<int> run_host(std::string share, asio::thread_pool& pool) {
    auto ex = co_await asio::this_coro::executor;
    auto me = identity("host");
    if (!me) co_return 2;
    auto server = std::make_shared<ryn::identity::trust::ServerConfig>();
    server->credentials = std::move(me->credentials);
    server->verify_client = accept_any();
    server->transport = settings();
    ryn::net::quic::EndpointOptions options;
    options.server = server;
    // Port 0 lets the system pick a free port, so parallel tests cannot collide. The "port" line
    // below is how the real number gets out, and it has to be read before a viewer can be started.
    auto endpoint = ryn::net::quic::Endpoint::bind(ex, {asio::ip::make_address("127.0.0.1"), 0}, options);
    if (!endpoint) co_return 2;
    say("port " + std::to_string((*endpoint)->local_address().port()));

    auto clock = std::make_shared<ryn::base::RealTaskClock>();
    ryn::files::host::TransferRegistry::Config rc;
    rc.share_dir = share;
    rc.services = files::FileServices{pool.get_executor(), clock, files::statvfs_free_space, {}};
    // A file a.bin that was sent successfully gives "event Sent ok a.bin". The name comes last, so
    // it may contain spaces without making the line ambiguous.
    rc.events = [](ryn::files::host::FileActivity e) {
        say(std::string("event ") + kind_text(e.kind) + (e.ok ? " ok " : " fail ") + e.name);
        return true;
    };
    auto registry = std::make_shared<ryn::files::host::TransferRegistry>(std::move(rc));

    // There is no loop around this: one connection is taken, and its first two-way stream becomes
    // the control stream. A failure at any step of the setup ends the host with status 2.
    auto incoming = co_await (*endpoint)->accept();
    if (!incoming) co_return 2;
    auto conn = incoming->accept();
    if (!conn || !co_await (*conn)->established()) co_return 2;
    auto control = co_await (*conn)->accept_bi();
    if (!control) co_return 2;
    auto session = std::make_shared<ryn::files::host::SessionFileRequests>(registry, *conn, clock, ex);
    // The acceptor keeps its own reference: it may end after this function has.
    asio::co_spawn(ex, [session]() { return session->accept_upload_streams(); }, asio::detached);
    // A failed read or write ends the loop, which is also how a vanished viewer is noticed. A
    // frame that arrives whole but does not decode is only skipped, so the session goes on.
    for (;;) {
        auto payload = co_await ryn::net::framing::read_frame(control->recv, ryn::wire::kControlMaxPayload);
        if (!payload) break;
        auto message = ryn::wire::decode_viewer_control(*payload);
        if (!message) continue;
        auto answer = std::visit(
            [&](const auto& m) -> std::optional<ryn::wire::HostControl> {
                using T = std::decay_t<decltype(m)>;
                // The test is made at compile time because the lambda is instantiated for every
                // message type in the variant, and `handle` is called only for these four. Other
                // messages get no answer.
                if constexpr (std::is_same_v<T, ryn::wire::FileListReq> || std::is_same_v<T, ryn::wire::FileGet> ||
                              std::is_same_v<T, ryn::wire::FilePutOffer> || std::is_same_v<T, ryn::wire::FileCancel>) {
                    return session->handle(m);
                } else {
                    return std::nullopt;
                }
            },
            *message);
        if (answer && !co_await ryn::net::framing::write_host_control(control->send, *answer)) break;
    }
    // Says only that the control loop is over. Transfers may still be running, so "event" lines
    // can follow this one.
    say("closed");
    (void)co_await (*conn)->closed();
    // The transfers notice the end themselves; wait until they have cleaned up and reported.
    for (int i = 0; i < 500; ++i) {
        // At most 500 rounds of 20 ms, about 10 seconds; after that the host goes on even if a
        // counter is not zero. The sleep suspends this coroutine, which frees the strand for the
        // transfers being waited for.
        if (registry->downloads_running == 0 && registry->uploads_running == 0 && registry->listings_running == 0) break;
        co_await sleep_for(20ms);
    }
    co_await sleep_for(200ms);
    (*endpoint)->close(0, "bitti");
    // Zero means that a session was served, not that its transfers succeeded; that is told only by
    // the "event" lines.
    co_return 0;
}

// ---- the viewer ---------------------------------------------------------------------------------

asio::awaitable<int> run_viewer(unsigned short port, std::string downloads, std::string what, std::string target,
                                asio::thread_pool& pool) {
    auto ex = co_await asio::this_coro::executor;
    auto me = identity("viewer");
    if (!me) co_return 2;
    auto client = std::make_shared<ryn::identity::trust::ClientConfig>();
    client->credentials = std::move(me->credentials);
    client->verify_server = accept_any();
    client->server_name = "ryn";
    client->transport = settings();
    auto endpoint = ryn::net::quic::Endpoint::bind(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!endpoint) co_return 2;
    auto conn = (*endpoint)->connect({asio::ip::make_address("127.0.0.1"), port}, client);
    if (!conn || !co_await (*conn)->established()) co_return 2;
    auto control = co_await (*conn)->open_bi();
    if (!control) co_return 2;
    say("connected");

    ryn::files::viewer::ViewerFiles::Config vc;
    vc.connection = *conn;
    vc.executor = ex;
    vc.services = files::FileServices{pool.get_executor(), std::make_shared<ryn::base::RealTaskClock>(),
                                      files::statvfs_free_space, {}};
    vc.downloads_dir = downloads;
    auto record = std::make_shared<ryn::files::viewer::ViewerFiles>(std::move(vc));
    auto events = record->events();
    // Started before the request is sent, so that something is already accepting when the host
    // opens a stream for the transfer.
    asio::co_spawn(ex, ryn::files::viewer::accept_host_streams(record), asio::detached);
    // The lambda captures nothing and takes the stream and the record as parameters, which are
    // kept in the coroutine itself. Captures would live in the local `reader` object, which is
    // gone once `run_viewer` returns, while this detached coroutine may still be running.
    auto reader = [](ryn::net::quic::RecvStream recv, std::shared_ptr<ryn::files::viewer::ViewerFiles> files) -> asio::awaitable<void> {
        for (;;) {
            auto payload = co_await ryn::net::framing::read_frame(recv, ryn::wire::kControlMaxPayload);
            if (!payload) co_return;
            auto message = ryn::wire::decode_host_control(*payload);
            if (!message) continue;
            if (const auto* a = std::get_if<ryn::wire::FilePutAccept>(&*message)) ryn::files::viewer::on_put_accept(files, *a);
            if (const auto* e = std::get_if<ryn::wire::FileError>(&*message)) ryn::files::viewer::on_file_error(files, *e);
        }
    };
    asio::co_spawn(ex, reader(std::move(control->recv), record), asio::detached);
    // `send` keeps a reference into the local `control`, so it may be used only while `run_viewer`
    // is running. The receiving half has already been moved to the reader.
    ryn::net::quic::SendStream& control_send = control->send;
    ryn::files::viewer::ControlSender send = [&control_send](ryn::wire::ViewerControl m) -> asio::awaitable<Status<ryn::wire::TransportError>> {
        // If encoding fails, the error is returned and nothing is written to the stream.
        auto frame = ryn::wire::encode_viewer_control(m, ryn::wire::kControlMaxPayload);
        if (!frame) co_return Err{frame.error()};
        co_return co_await ryn::net::framing::send_frame_bytes(control_send, *frame);
    };

    bool started = false;
    if (what == "download") {
        // The awaited result only tells whether the transfer started; its end arrives later as a
        // `DoneEvent`. A refusal here prints an "error" line instead of "done".
        auto op = ryn::files::viewer::ft_download(record, send, target);
        auto id = co_await std::move(op);
        started = id.has_value();
        if (!id) say("error " + id.error().message);
    } else {
        auto op = ryn::files::viewer::ft_upload(record, send, target);
        auto id = co_await std::move(op);
        started = id.has_value();
        if (!id) say("error " + id.error().message);
    }
    // The exit status is 3 when the transfer did not start, 1 when the events stopped before its
    // end was reported, and 0 once a `DoneEvent` came, even for "done fail". The outcome itself
    // must be read from the line.
    int status = started ? 1 : 3;
    while (started) {
        // `as_tuple` delivers an error as a value instead of an exception, so a closed event
        // source leaves the loop quietly with status 1.
        auto [ec, event] = co_await events->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (const auto* p = std::get_if<ryn::files::viewer::ProgressEvent>(&event)) {
            say("progress " + std::to_string(p->bytes) + " " + std::to_string(p->total));
        } else if (const auto* d = std::get_if<ryn::files::viewer::DoneEvent>(&event)) {
            say(std::string("done ") + (d->ok ? "ok " : "fail ") + d->name + (d->msg ? " · " + *d->msg : ""));
            status = 0;
            break;
        }
    }
    (*conn)->close(0, "bitti");
    co_await sleep_for(100ms);
    (*endpoint)->close(0, "bitti");
    co_return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool host = args.size() == 2 && args[0] == "host";
    const bool viewer = args.size() == 5 && args[0] == "viewer" && (args[3] == "download" || args[3] == "upload");
    if (!host && !viewer) {
        std::fprintf(stderr, "usage: file_peer host FOLDER | viewer PORT DOWNLOADS download|upload PATH\n");
        return 2;
    }
    asio::io_context io;
    // Keeps `run` from returning in the threads whenever the io_context has nothing to do for a
    // moment, for example while work is on the pool.
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(2);
    std::promise<int> result;
    auto done = result.get_future();
    // Only the chosen branch is evaluated, so the viewer's arguments are not touched for a host.
    // The body starts running when it is spawned below.
    auto body = host ? run_host(args[1], pool)
                     : run_viewer(static_cast<unsigned short>(std::stoi(args[1])), args[2], args[3], args[4], pool);
    // One strand for the whole peer, as the program runs each session: the io_context has two
    // threads, and the racing waits inside a transfer must not complete and cancel each other
    // from two threads at once.
    asio::co_spawn(asio::make_strand(io), std::move(body),
                   [&result](std::exception_ptr e, int status) { result.set_value(e ? 4 : status); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    // Blocks until the peer's coroutine has finished; an exception that escaped it arrives as
    // status 4. `result` and `pool` are used by reference, so `main` must not leave before this.
    const int status = done.get();
    say("ended");
    work.reset();
    // Detached coroutines may still be waiting, and `run` would not return while they do. Stopping
    // first is what lets the joins below finish.
    io.stop();
    for (auto& t : threads) t.join();
    pool.join();
    return status;
}
