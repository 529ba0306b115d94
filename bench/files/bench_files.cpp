// File transfer figures on loopback QUIC, each beside a baseline measured in the same run:
//   download  a file of the shared folder into the viewer's downloads folder
//   upload    a local file into the host's incoming folder
//   cp        the same file copied by cp on the same disk
//   control   the round trip of small control messages while the same download runs beside a
//             video stream of 1080p size (30 access units a second, a key frame every two
//             seconds, about 8 Mbit/s), each on its own stream at the session's priorities
//             (control 2, video 1, files 0); its 99th percentile is the figure that matters
// Every transfer ends with the data flushed to disk and its digest checked, as in the program.
// Host and viewer run on threads of their own, each side with an io_context of two threads and a
// blocking pool.
// Usage: bench_files [size in MiB, default 1024] [folder, default /tmp]

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/async_tools.hpp"
#include "files/host/session_requests.hpp"
#include "files/viewer/file_commands.hpp"
#include "files/viewer/host_streams.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/self_signed.hpp"

using namespace ryn;
using namespace ryn::files;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

quic::CertVerifier accept_any() {
    return [](std::span<const std::uint8_t>) { return quic::CertCheck{quic::CertVerdict::accept, {}}; };
}

struct Side {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool pool{2};
    // Like the program's runtime: several threads, so the transfer's hashing and file work run
    // beside the endpoint's packet work.
    std::vector<std::thread> threads = [this] {
        std::vector<std::thread> t;
        for (int i = 0; i < 2; ++i) t.emplace_back([this] { io.run(); });
        return t;
    }();
    ~Side() {
        work.reset();
        io.stop();  // accept loops wait for ever; what is left is dropped with the context
        for (auto& t : threads) t.join();
        pool.join();
    }
};

template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    std::promise<std::optional<T>> p;
    auto f = p.get_future();
    auto w = wrapped(std::move(task));
    asio::co_spawn(io, std::move(w), [&p](std::exception_ptr e, std::optional<T> v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    return std::move(*f.get());
}

void make_file(const fs::path& p, std::uint64_t bytes) {
    std::vector<char> block(1 << 20);
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const auto v = gen();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
        block[0] = static_cast<char>(done >> 20);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
    }
}

double run_cp(const fs::path& from, const fs::path& to) {
    const auto start = Clock::now();
    pid_t pid = 0;
    std::string a0 = "cp", a1 = from.string(), a2 = to.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::sync();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One side's bookkeeping of the control round trips.
struct RoundTrips {
    std::mutex mutex;
    std::map<std::uint64_t, Clock::time_point> sent;
    std::vector<double> ms;
    bool recording = false;
};

constexpr auto kPingPeriod = 10ms;
constexpr std::size_t kVideoKeyBytes = 200'000;
constexpr std::size_t kVideoFrameBytes = 30'000;

asio::awaitable<void> sleep_for(std::chrono::microseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Host: the video stream (length-prefixed access units, 30 a second) and the echo of every
// control message on a stream of its own, until `stop`.
asio::awaitable<void> host_video_and_echo(quic::ConnectionPtr conn, std::shared_ptr<std::atomic<bool>> stop) {
    auto pong = co_await conn->open_uni();
    auto video = co_await conn->open_uni();
    if (!pong || !video) co_return;
    pong->set_priority(2);
    video->set_priority(1);
    // Each stream announces itself with its first byte, which also makes it reach the viewer.
    const std::uint8_t p = 'P', v = 'V';
    (void)co_await write_all_to_stream(*pong, std::span(&p, 1));
    (void)co_await write_all_to_stream(*video, std::span(&v, 1));
    auto ping = co_await conn->accept_uni();
    if (!ping) co_return;
    auto echo = [](quic::RecvStream in, quic::SendStream out) -> asio::awaitable<void> {
        std::array<std::uint8_t, 8> seq{};
        while (co_await read_exact_from_stream(in, seq)) {
            if (!co_await write_all_to_stream(out, seq)) co_return;
        }
    };
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*ping), std::move(*pong)), asio::detached);
    std::vector<std::uint8_t> unit(4 + kVideoKeyBytes, 0x5a);
    auto next = Clock::now();
    for (std::uint64_t frame = 0; !*stop; ++frame) {
        const std::size_t n = frame % 60 == 0 ? kVideoKeyBytes : kVideoFrameBytes;
        unit[0] = static_cast<std::uint8_t>(n >> 24);
        unit[1] = static_cast<std::uint8_t>(n >> 16);
        unit[2] = static_cast<std::uint8_t>(n >> 8);
        unit[3] = static_cast<std::uint8_t>(n);
        if (!co_await write_all_to_stream(*video, std::span(unit.data(), 4 + n))) co_return;
        next += std::chrono::microseconds(33'333);
        co_await sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()));
    }
    (void)video->finish();
}

// Viewer: reads the video as the session would, and sends a numbered control message every
// 10 ms, timing each echo.
asio::awaitable<void> viewer_video_and_pings(quic::ConnectionPtr conn, std::shared_ptr<RoundTrips> trips,
                                             std::shared_ptr<std::atomic<bool>> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto ping = co_await conn->open_uni();
    if (!ping) co_return;
    ping->set_priority(2);
    auto reader = [](quic::RecvStream in, std::shared_ptr<RoundTrips> trips) -> asio::awaitable<void> {
        std::array<std::uint8_t, 1> tag{};
        if (!co_await read_exact_from_stream(in, tag)) co_return;
        if (tag[0] == 'V') {
            std::vector<std::uint8_t> sink(1 << 20);
            while (true) {
                auto n = co_await in.read_some(sink);
                if (!n || *n == 0) co_return;
            }
        }
        std::array<std::uint8_t, 8> seq{};
        while (co_await read_exact_from_stream(in, seq)) {
            std::uint64_t id = 0;
            std::memcpy(&id, seq.data(), 8);
            const auto now = Clock::now();
            std::lock_guard lock(trips->mutex);
            auto it = trips->sent.find(id);
            if (it == trips->sent.end()) continue;
            if (trips->recording) trips->ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            trips->sent.erase(it);
        }
    };
    for (int i = 0; i < 2; ++i) {
        auto in = co_await conn->accept_uni();
        if (!in) co_return;
        asio::co_spawn(ex, reader(std::move(*in), trips), asio::detached);
    }
    for (std::uint64_t id = 0; !*stop; ++id) {
        std::array<std::uint8_t, 8> seq{};
        std::memcpy(seq.data(), &id, 8);
        {
            std::lock_guard lock(trips->mutex);
            trips->sent[id] = Clock::now();
        }
        if (!co_await write_all_to_stream(*ping, seq)) co_return;
        co_await sleep_for(kPingPeriod);
    }
    (void)ping->finish();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const fs::path base = fs::path(argc > 2 ? argv[2] : "/tmp") / ("ryn-bench-files-" + std::to_string(::getpid()));
    const std::uint64_t size = mib << 20;
    fs::create_directories(base / "share");
    fs::create_directories(base / "Downloads");
    std::printf("preparing %llu MiB in %s\n", static_cast<unsigned long long>(mib), base.c_str());
    std::fflush(stdout);
    make_file(base / "share" / "big.bin", size);
    make_file(base / "local.bin", size);

    auto host_id = quic::make_self_signed_ed25519("host");
    auto viewer_id = quic::make_self_signed_ed25519("viewer");
    if (!host_id || !viewer_id) return 1;
    quic::TransportSettings t;
    t.initial_rtt = 10ms;
    t.stream_receive_window = 16u << 20;

    int rc = 0;
    {
        Side host;
        Side viewer;
        auto clock = std::make_shared<host::RealTaskClock>();
        auto server_cfg = std::make_shared<quic::ServerConfig>();
        server_cfg->credentials = host_id->credentials;
        server_cfg->verify_client = accept_any();
        server_cfg->transport = t;
        quic::EndpointOptions host_options;
        host_options.server = server_cfg;
        auto host_ep = quic::Endpoint::bind(host.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, host_options);
        auto viewer_ep = quic::Endpoint::bind(viewer.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!host_ep || !viewer_ep) return 1;
        auto client_cfg = std::make_shared<quic::ClientConfig>();
        client_cfg->credentials = viewer_id->credentials;
        client_cfg->verify_server = accept_any();
        client_cfg->server_name = "ryn";
        client_cfg->transport = t;

        auto accept_task = [&]() -> asio::awaitable<quic::ConnectionPtr> {
            auto incoming = co_await (*host_ep)->accept();
            auto conn = incoming->accept();
            (void)co_await (*conn)->established();
            co_return *conn;
        };
        std::promise<quic::ConnectionPtr> host_conn_p;
        auto host_conn_f = host_conn_p.get_future();
        asio::co_spawn(host.io, accept_task(), [&](std::exception_ptr, quic::ConnectionPtr c) { host_conn_p.set_value(c); });
        auto connect_task = [&]() -> asio::awaitable<quic::ConnectionPtr> {
            auto conn = (*viewer_ep)->connect((*host_ep)->local_address(), client_cfg);
            (void)co_await (*conn)->established();
            co_return *conn;
        };
        auto viewer_conn = run_on(viewer.io, connect_task());
        auto host_conn = host_conn_f.get();

        TransferRegistry::Config rc_cfg;
        rc_cfg.share_dir = (base / "share").string();
        rc_cfg.services = FileServices{host.pool.get_executor(), clock, statvfs_free_space, {}};
        auto registry = std::make_shared<TransferRegistry>(std::move(rc_cfg));
        SessionFileRequests session(registry, host_conn, clock, host.io.get_executor());
        asio::co_spawn(host.io, session.accept_upload_streams(), asio::detached);

        std::promise<DoneEvent> done_p;
        std::mutex done_mu;
        ViewerFiles::Config vc;
        vc.connection = viewer_conn;
        vc.executor = viewer.io.get_executor();
        vc.services = FileServices{viewer.pool.get_executor(), clock, statvfs_free_space, {}};
        vc.downloads_dir = (base / "Downloads").string();
        std::promise<DoneEvent>* waiting = &done_p;
        vc.on_done = [&](const DoneEvent& e) {
            std::lock_guard lock(done_mu);
            if (waiting) waiting->set_value(e);
            waiting = nullptr;
        };
        auto files = std::make_shared<ViewerFiles>(std::move(vc));
        asio::co_spawn(viewer.io, accept_host_streams(files), asio::detached);
        ControlSender send = [&](protocol::ViewerControl m) -> asio::awaitable<Status<protocol::TransportError>> {
            std::optional<protocol::HostControl> answer;
            if (auto* g = std::get_if<protocol::FileGet>(&m)) answer = session.handle(*g);
            if (auto* o = std::get_if<protocol::FilePutOffer>(&m)) answer = session.handle(*o);
            if (answer) {
                if (auto* a = std::get_if<protocol::FilePutAccept>(&*answer)) on_put_accept(files, *a);
            }
            co_return ok;
        };

        const auto timed = [&](auto start_transfer) {
            std::promise<DoneEvent> p;
            auto f = p.get_future();
            {
                std::lock_guard lock(done_mu);
                waiting = &p;
            }
            const auto start = Clock::now();
            start_transfer();
            const DoneEvent e = f.get();
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            if (!e.ok) {
                std::printf("  failed: %s\n", e.msg.value_or("").c_str());
                rc = 1;
            }
            return s;
        };
        {
            std::lock_guard lock(done_mu);
            waiting = nullptr;
        }
        const double down = timed([&] { (void)run_on(viewer.io, ft_download(files, send, "big.bin")); });
        const double up = timed([&] { (void)run_on(viewer.io, ft_upload(files, send, (base / "local.bin").string())); });
        const double cp = run_cp(base / "local.bin", base / "copy.bin");
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("download  %8.1f MB/s  (%.2f s)\n", mb / down, down);
        std::printf("upload    %8.1f MB/s  (%.2f s)\n", mb / up, up);
        std::printf("cp        %8.1f MB/s  (%.2f s, then sync)\n", mb / cp, cp);
        std::printf("goal      >= 400 MB/s each way\n");
        std::fflush(stdout);

        // The same download again, beside a video stream and the control round trips.
        fs::remove(base / "copy.bin");
        for (const auto& e : fs::directory_iterator(base / "Downloads")) fs::remove(e.path());
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto trips = std::make_shared<RoundTrips>();
        asio::co_spawn(host.io, host_video_and_echo(host_conn, stop), asio::detached);
        asio::co_spawn(viewer.io, viewer_video_and_pings(viewer_conn, trips, stop), asio::detached);
        std::this_thread::sleep_for(1s);  // video and pings under way
        std::vector<double> idle;
        {
            std::lock_guard lock(trips->mutex);
            trips->recording = true;
        }
        std::this_thread::sleep_for(2s);
        {
            std::lock_guard lock(trips->mutex);
            idle = std::exchange(trips->ms, {});
        }
        const double beside = timed([&] { (void)run_on(viewer.io, ft_download(files, send, "big.bin")); });
        std::vector<double> loaded;
        {
            std::lock_guard lock(trips->mutex);
            trips->recording = false;
            loaded = std::exchange(trips->ms, {});
        }
        *stop = true;
        std::printf("download beside video  %8.1f MB/s  (%.2f s)\n", mb / beside, beside);
        std::printf("control round trip, video only:          p50 %.2f ms  p99 %.2f ms  (%zu)\n", percentile(idle, 0.5),
                    percentile(idle, 0.99), idle.size());
        std::printf("control round trip, video and download:  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu)\n",
                    percentile(loaded, 0.5), percentile(loaded, 0.99), percentile(loaded, 1.0), loaded.size());
        std::printf("goal      control p99 < 5 ms beside the transfer\n");
        std::this_thread::sleep_for(200ms);
        viewer_conn->close(0, "bitti");
        files.reset();
        host_conn.reset();
        viewer_conn.reset();
        registry.reset();
        (*viewer_ep)->close(0, "bitti");
        (*host_ep)->close(0, "bitti");
        std::this_thread::sleep_for(200ms);
    }
    fs::remove_all(base);
    return rc;
}
