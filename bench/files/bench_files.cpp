// File transfer figures on loopback QUIC, each beside a baseline measured in the same run:
//   download  a file of the shared folder into the viewer's downloads folder
//   upload    a local file into the host's incoming folder
//   scp       the same two transfers by scp over loopback to an sshd that the benchmark starts
//             for each on a spare port (when openssh-server is installed; else a line says it
//             is missing), each followed by a flush of the received file as ours ends with one
//   cp        the same file copied by cp on the same disk
//   SHA-256   the file's digest on one thread, as each side computes it over the whole file: the
//             ceiling of a transfer's rate and part of its processor time that scp does not spend
//   control   the round trip of small control messages while the same download, then the same upload,
//             runs beside a video stream of 1080p size (30 access units a second, a key frame every two
//             seconds, about 8 Mbit/s), each on its own stream at the session's priorities
//             (control 2, video 1, files 0); its 99th percentile is the figure that matters
// Every transfer ends with the data flushed to disk and its digest checked, as in the program.
// Host and viewer run on threads of their own, each side with an io_context of two threads and a
// blocking pool; each side's session work runs on one strand of its context, as in the program.
// Each transfer's figures are its rate, its processor time per GB (every thread of this process,
// or every process of scp and its server), and beside them the goals: at least 400 MB/s, at least
// twice scp's rate, and no more processor time per GB than scp. The machine's load comes first
// and last, since the rates say as much about it as about the program.
// With "all" (the default) both orders run, each on a session of its own: an upload and then a
// download, a download and then an upload. Each second transfer is printed beside the same transfer
// as the first of a session: a sender's window must grow as well after the connection carried
// traffic only the other way. The goals against scp are taken on the second transfers.
// Usage: bench_files [size in MiB, default 1024] [folder, default /tmp] [download|upload|all]

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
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
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stop_token>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "bench/percentile.hpp"
#include "base/async_tools.hpp"
#include "files/digest.hpp"
#include "files/host/session_requests.hpp"
#include "files/viewer/file_commands.hpp"
#include "files/viewer/host_streams.hpp"
#include "net/quic/endpoint.hpp"
#include "identity/trust/client_config.hpp"
#include "net/quic/self_signed.hpp"
#include "testing/eventually.hpp"

using namespace ryn;
using namespace ryn::base;
using namespace ryn::files;
using namespace ryn::files::host;
using namespace ryn::files::viewer;
using namespace std::chrono_literals;
using ryn::testing::sleep_for;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

ryn::identity::trust::CertVerifier accept_any() {
    return [](std::span<const std::uint8_t>) { return ryn::identity::trust::CertCheck{ryn::identity::trust::CertVerdict::accept, {}}; };
}

struct Side {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // A session's tasks take turns on one strand, as in the program: the races inside a transfer
    // (a chunk's write against the cancel flag, a write to disk beside the next read) hand their
    // cancellation across threads unless their parts take turns. The context's threads also serve
    // the endpoint.
    asio::strand<asio::io_context::executor_type> session = asio::make_strand(io.get_executor());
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

template <class T, class Executor>
T run_on(Executor& io, asio::awaitable<T> task) {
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

// The file's SHA-256 alone, on one thread, as each side of a transfer computes it (the sender over
// what it reads, the receiver over what it writes): a transfer can go no faster than this, and
// twice its processor time is part of every transfer's, which scp does not spend. Read from the
// page cache in pieces of 1 MiB; the seconds are the digest's alone.
struct DigestFigures {
    double seconds = 0;
    bool sha_instructions = false;  // the processor has SHA extensions (the digest is several times faster)
};

DigestFigures time_digest(const fs::path& file) {
    DigestFigures out;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0) {
            out.sha_instructions = (line + " ").find(" sha_ni ") != std::string::npos;
            break;
        }
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    ryn::files::Sha256 sha;
    std::chrono::duration<double> hashing{0};
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const auto start = Clock::now();
        sha.update(std::span<const std::uint8_t>(piece.data(), got));
        hashing += Clock::now() - start;
    }
    (void)sha.finish();
    out.seconds = hashing.count();
    return out;
}

// One side's bookkeeping of the control round trips.
struct RoundTrips {
    std::mutex mutex;
    std::map<std::uint64_t, Clock::time_point> sent;
    std::vector<double> ms;
    // Each round trip's two legs, split at the instant the host read the message (host and viewer
    // share this process's clock): which way the wait was.
    std::vector<double> to_host_ms, back_ms;
    bool recording = false;
    void clear() {
        ms.clear();
        to_host_ms.clear();
        back_ms.clear();
    }
};

// Nanoseconds on the clock both sides read, as the host stamps its echo.
std::uint64_t clock_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

constexpr auto kPingPeriod = 10ms;
constexpr std::size_t kVideoKeyBytes = 200'000;
constexpr std::size_t kVideoFrameBytes = 30'000;

// Host: the video stream (length-prefixed access units, 30 a second) and the echo of every
// control message on the control stream, until `stop`.
asio::awaitable<void> host_video_and_echo(ryn::net::quic::ConnectionPtr conn, std::shared_ptr<ryn::net::quic::BiStream> control,
                                          std::shared_ptr<std::atomic<bool>> stop) {
    auto video = co_await conn->open_uni();
    if (!video) co_return;
    control->send.set_priority(2);
    video->set_priority(1);
    // The stream announces itself with its first byte, which also makes it reach the viewer.
    const std::uint8_t v = 'V';
    (void)co_await write_all_to_stream(*video, std::span(&v, 1));
    // Each message comes back with the instant the host read it.
    auto echo = [](std::shared_ptr<ryn::net::quic::BiStream> c) -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> reply{};
        while (co_await read_exact_from_stream(c->recv, std::span(reply).first<8>())) {
            const std::uint64_t read_at = clock_ns();
            std::memcpy(reply.data() + 8, &read_at, 8);
            if (!co_await write_all_to_stream(c->send, reply)) co_return;
        }
    };
    asio::co_spawn(co_await asio::this_coro::executor, echo(control), asio::detached);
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
// 10 ms on the control stream, timing each echo.
asio::awaitable<void> viewer_video_and_pings(ryn::net::quic::ConnectionPtr conn, std::shared_ptr<ryn::net::quic::BiStream> control,
                                             std::shared_ptr<RoundTrips> trips, std::shared_ptr<std::atomic<bool>> stop) {
    auto ex = co_await asio::this_coro::executor;
    control->send.set_priority(2);
    auto video_reader = [](ryn::net::quic::RecvStream in) -> asio::awaitable<void> {
        std::vector<std::uint8_t> sink(1 << 20);
        while (true) {
            auto n = co_await in.read_some(sink);
            if (!n || *n == 0) co_return;
        }
    };
    auto echo_reader = [](std::shared_ptr<ryn::net::quic::BiStream> c, std::shared_ptr<RoundTrips> trips) -> asio::awaitable<void> {
        std::array<std::uint8_t, 16> reply{};
        while (co_await read_exact_from_stream(c->recv, reply)) {
            std::uint64_t id = 0, host_read_ns = 0;
            std::memcpy(&id, reply.data(), 8);
            std::memcpy(&host_read_ns, reply.data() + 8, 8);
            const auto now = Clock::now();
            const Clock::time_point host_read{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(host_read_ns))};
            std::lock_guard lock(trips->mutex);
            auto it = trips->sent.find(id);
            if (it == trips->sent.end()) continue;
            if (trips->recording) {
                const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
                trips->ms.push_back(ms(now - it->second));
                trips->to_host_ms.push_back(ms(host_read - it->second));
                trips->back_ms.push_back(ms(now - host_read));
            }
            trips->sent.erase(it);
        }
    };
    auto in = co_await conn->accept_uni();
    if (!in) co_return;
    asio::co_spawn(ex, video_reader(std::move(*in)), asio::detached);
    asio::co_spawn(ex, echo_reader(control, trips), asio::detached);
    for (std::uint64_t id = 0; !*stop; ++id) {
        std::array<std::uint8_t, 8> seq{};
        std::memcpy(seq.data(), &id, 8);
        {
            std::lock_guard lock(trips->mutex);
            trips->sent[id] = Clock::now();
        }
        if (!co_await write_all_to_stream(control->send, seq)) co_return;
        co_await sleep_for(kPingPeriod);
    }
}

// What the sending side's transport went through during one transfer. The window's growth stops
// where the library's Cubic puts its target (2.89 × the larger of its initial window and the highest
// delivery rate × the lowest round trip ever seen), so the lowest round trip the sender brought
// into the transfer is printed too.
void print_transport(const char* what, const ryn::net::quic::ConnectionStats& before, const ryn::net::quic::ConnectionStats& after) {
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("  %s transport: %llu packets, %llu lost, %llu congestion events, cwnd %llu KB, ssthresh %s, "
                "delivery rate %.0f MB/s, srtt %.2f ms, min rtt %.3f ms (%.3f ms before it)\n",
                what, static_cast<unsigned long long>(after.packets_sent - before.packets_sent),
                static_cast<unsigned long long>(after.packets_lost - before.packets_lost),
                static_cast<unsigned long long>(after.congestion_events - before.congestion_events),
                static_cast<unsigned long long>(after.congestion_window / 1000),
                after.slow_start_threshold == UINT64_MAX ? "none (slow start)"
                                                         : (std::to_string(after.slow_start_threshold / 1000) + " KB").c_str(),
                static_cast<double>(after.delivery_rate) / 1e6, ms(after.smoothed_rtt), ms(after.min_rtt), ms(before.min_rtt));
}

// How the sending side used its congestion window during one transfer, sampled every millisecond on a
// thread of its own. A small window that is nearly always full says the transport held the rate
// back; a window that is seldom full says the sender's or the receiver's own work did. Beside it,
// the limit above which the library (ngtcp2 0.12, Cubic and Reno alike) stops growing the window:
// 2.89 times the larger of its initial window and the highest delivery rate it ever measured times
// the lowest round trip it ever measured, both over the connection's whole life (from the samples
// here, which miss the shortest peaks of the rate: a lower bound). Once the window is at the limit,
// the rate measured is about the window over the smoothed round trip, so the limit rises only while
// the smoothed round trip stays under 2.89 times the lowest: on loopback, where the lowest is tens
// of microseconds, a sender that starts near the floor (2.89 initial windows) stays near it.
class WindowSampler {
public:
    explicit WindowSampler(ryn::net::quic::ConnectionPtr conn)
        : conn_(std::move(conn)), thread_([this](std::stop_token stop) { run(stop); }) {}

    void print(const char* what) {
        thread_.request_stop();
        thread_.join();
        if (samples_ == 0) return;
        const double n = static_cast<double>(samples_);
        std::printf("  %s window: mean cwnd %.0f KB, mean in flight %.0f KB, full in %.0f%% of %llu samples; "
                    "the library's growth limit 2.89 x the larger of its initial window (%.1f KB) and highest delivery "
                    "rate seen (%.0f MB/s) x lowest round trip (%.3f ms): at least %.0f KB\n",
                    what, cwnd_sum_ / n / 1000, in_flight_sum_ / n / 1000, 100.0 * static_cast<double>(full_) / n,
                    static_cast<unsigned long long>(samples_), kInitialWindow / 1000, max_rate_ / 1e6, min_rtt_ns_ / 1e6,
                    2.89 * std::max(kInitialWindow, max_rate_ * min_rtt_ns_ / 1e9) / 1000);
    }

private:
    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto st = conn_->stats();
            cwnd_sum_ += static_cast<double>(st.congestion_window);
            in_flight_sum_ += static_cast<double>(st.bytes_in_flight);
            if (st.bytes_in_flight + kPacket >= st.congestion_window) ++full_;
            max_rate_ = std::max(max_rate_, static_cast<double>(st.delivery_rate));
            min_rtt_ns_ = static_cast<double>(st.min_rtt.count());
            ++samples_;
            std::this_thread::sleep_for(1ms);
        }
    }

    static constexpr std::uint64_t kPacket = 1452;  // the largest datagram; less room than one counts as full
    // The library's initial window for that size: ten datagrams, at most 14 720 bytes, at least two.
    static constexpr double kInitialWindow = static_cast<double>(std::min(10 * kPacket, std::max(2 * kPacket, std::uint64_t{14720})));

    ryn::net::quic::ConnectionPtr conn_;
    double cwnd_sum_ = 0;
    double in_flight_sum_ = 0;
    std::uint64_t full_ = 0;
    std::uint64_t samples_ = 0;
    double max_rate_ = 0;    // bytes a second
    double min_rtt_ns_ = 0;
    std::jthread thread_;  // last: it starts once the counters exist
};

// Processor time of the whole process (every thread, user and system), in seconds: on a shared
// machine it says what a transfer costs even when the wall-clock rate says more about the load.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of the waited-for children (user and system), in seconds.
double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts `args` with stdout and stderr to `log` (appended); its pid, or 0.
pid_t spawn(std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

bool exited_ok(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A TCP port on 127.0.0.1 that nothing listens on just now.
int spare_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One transfer: its wall-clock time and the processor time it took, both in seconds.
struct Figures {
    double seconds = 0;
    double cpu = 0;
};

// scp over loopback against an sshd of our own: keys and configuration in a folder of the run,
// one sshd in debug mode per transfer (it serves one connection without forking away and then
// exits, so every process of the transfer is a waited-for descendant and its processor time is
// counted).
class LoopbackScp {
public:
    // Why scp cannot run here, or nothing.
    std::optional<std::string> prepare(const fs::path& dir) {
        dir_ = dir;
        if (!fs::exists(kSshd)) return "sshd is not installed (Debian package openssh-server)";
        if (std::system("command -v scp >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1") != 0)
            return "scp or ssh-keygen is not installed (Debian package openssh-client)";
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
        for (const char* key : {"host_key", "user_key"}) {
            if (!exited_ok(spawn({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()}, dir_ / "keygen.log")))
                return "ssh-keygen failed: " + read_text(dir_ / "keygen.log");
        }
        fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
        // As root, sshd wants its privilege separation folder, which its service would make.
        if (::geteuid() == 0 && !fs::exists("/run/sshd")) ::mkdir("/run/sshd", 0755);
        const passwd* pw = ::getpwuid(::geteuid());
        if (!pw) return "no user name";
        user_ = pw->pw_name;
        return std::nullopt;
    }

    // Copies `from` to `to`, `from` on the server's side when `download`, else `to`; then flushes
    // the received file. Its processor time is that of scp, its ssh, sshd and the server's file
    // transfer together. None (and the reason in `failure`) when it did not work.
    std::optional<Figures> copy(const fs::path& from, const fs::path& to, bool download) {
        const int port = spare_loopback_port();
        const fs::path config = dir_ / "sshd_config";
        const fs::path log = dir_ / "sshd.log";
        fs::remove(log);
        {
            std::ofstream c(config);
            c << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << (dir_ / "host_key").string()
              << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
              << "\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                 "Subsystem sftp internal-sftp\n";
        }
        const double cpu0 = children_cpu_seconds();
        const pid_t sshd = spawn({kSshd, "-d", "-e", "-f", config.string()}, log);
        if (!sshd) {
            failure = "sshd did not start";
            return std::nullopt;
        }
        // Listening once it says so; it serves a single connection, so no probe may use it up.
        const auto until = Clock::now() + 10s;
        while (read_text(log).find("Server listening") == std::string::npos && Clock::now() < until) {
            int status = 0;
            if (::waitpid(sshd, &status, WNOHANG) == sshd) {
                failure = "sshd ended: " + read_text(log).substr(0, 400);
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
        const std::string remote = user_ + "@127.0.0.1:";
        const std::string src = download ? remote + from.string() : from.string();
        const std::string dst = download ? to.string() : remote + to.string();
        const auto start = Clock::now();
        const pid_t scp = spawn({"scp", "-q", "-P", std::to_string(port), "-i", (dir_ / "user_key").string(), "-o",
                                 "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                 "-o", "LogLevel=ERROR", src, dst},
                                dir_ / "scp.log");
        const bool copied = exited_ok(scp);
        const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
        const bool flushed = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Debug mode ends after its connection; one that lingers is stopped.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(sshd, &status, WNOHANG) == sshd) break;
            if (i == 499) {
                ::kill(sshd, SIGTERM);
                ::waitpid(sshd, &status, 0);
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!copied || !flushed) {
            failure = "scp failed: " + read_text(dir_ / "scp.log").substr(0, 400);
            return std::nullopt;
        }
        return Figures{seconds, children_cpu_seconds() - cpu0};
    }

    std::string failure;

private:
    static constexpr const char* kSshd = "/usr/sbin/sshd";
    fs::path dir_;
    std::string user_;
};

std::string load_text() {
    double l[3] = {};
    if (::getloadavg(l, 3) != 3) return "unknown";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f (1, 5, 15 min) on %u processors", l[0], l[1], l[2],
                  std::thread::hardware_concurrency());
    return buf;
}

using ryn::bench::percentile;

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const fs::path base = fs::path(argc > 2 ? argv[2] : "/tmp") / ("ryn-bench-files-" + std::to_string(::getpid()));
    const std::uint64_t size = mib << 20;
    const std::string only = argc > 3 ? argv[3] : "all";
    fs::create_directories(base / "share");
    fs::create_directories(base / "Downloads");
    std::printf("machine load before: %s\n", load_text().c_str());
    std::printf("preparing %llu MiB in %s\n", static_cast<unsigned long long>(mib), base.c_str());
    std::fflush(stdout);
    make_file(base / "share" / "big.bin", size);
    make_file(base / "local.bin", size);

    auto host_id = ryn::net::quic::make_self_signed_ed25519("host");
    auto viewer_id = ryn::net::quic::make_self_signed_ed25519("viewer");
    if (!host_id || !viewer_id) return 1;
    // The program's own transport settings on each side (stream windows, send windows).
    const ryn::identity::trust::TransportSettings host_transport = ryn::identity::trust::host_transport_settings();
    const ryn::identity::trust::TransportSettings viewer_transport = ryn::identity::trust::viewer_transport_settings(10ms);

    int rc = 0;
    {
        Side host;
        Side viewer;
        auto clock = std::make_shared<ryn::base::RealTaskClock>();
        auto server_cfg = std::make_shared<ryn::identity::trust::ServerConfig>();
        server_cfg->credentials = host_id->credentials;
        server_cfg->verify_client = accept_any();
        server_cfg->transport = host_transport;
        ryn::net::quic::EndpointOptions host_options;
        host_options.server = server_cfg;
        auto host_ep = ryn::net::quic::Endpoint::bind(host.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, host_options);
        auto viewer_ep = ryn::net::quic::Endpoint::bind(viewer.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        if (!host_ep || !viewer_ep) return 1;
        auto client_cfg = std::make_shared<ryn::identity::trust::ClientConfig>();
        client_cfg->credentials = viewer_id->credentials;
        client_cfg->verify_server = accept_any();
        client_cfg->server_name = "ryn";
        client_cfg->transport = viewer_transport;

        // One session as the program holds it: a connection, its control stream, the host's file
        // registry and requests, the viewer's transfers. "all" opens two, one for each order.
        struct FileSession {
            ryn::net::quic::ConnectionPtr viewer_conn, host_conn;
            std::shared_ptr<ryn::net::quic::BiStream> viewer_control, host_control;
            std::shared_ptr<TransferRegistry> registry;
            std::unique_ptr<SessionFileRequests> requests;
            std::shared_ptr<ViewerFiles> files;
            ControlSender send;
        };
        std::mutex done_mu;
        std::promise<DoneEvent>* waiting = nullptr;
        const auto open_session = [&]() -> std::unique_ptr<FileSession> {
            auto fs = std::make_unique<FileSession>();
            auto accept_task = [&]() -> asio::awaitable<ryn::net::quic::ConnectionPtr> {
                auto incoming = co_await (*host_ep)->accept();
                auto conn = incoming->accept();
                (void)co_await (*conn)->established();
                co_return *conn;
            };
            std::promise<ryn::net::quic::ConnectionPtr> host_conn_p;
            auto host_conn_f = host_conn_p.get_future();
            asio::co_spawn(host.io, accept_task(), [&](std::exception_ptr, ryn::net::quic::ConnectionPtr c) { host_conn_p.set_value(c); });
            auto connect_task = [&]() -> asio::awaitable<ryn::net::quic::ConnectionPtr> {
                auto conn = (*viewer_ep)->connect((*host_ep)->local_address(), client_cfg);
                (void)co_await (*conn)->established();
                co_return *conn;
            };
            fs->viewer_conn = run_on(viewer.io, connect_task());
            fs->host_conn = host_conn_f.get();
            // What the host widens for an admitted viewer.
            fs->host_conn->set_max_remote_bidi_streams(32);
            fs->host_conn->set_receive_window(16u << 20);

            // The session's control stream comes first, as in the program: the viewer opens it,
            // announced by one byte, before any file stream.
            auto open_control = [&]() -> asio::awaitable<std::shared_ptr<ryn::net::quic::BiStream>> {
                auto st = co_await fs->viewer_conn->open_bi();
                if (!st) co_return nullptr;
                const std::uint8_t c = 'C';
                (void)co_await write_all_to_stream(st->send, std::span(&c, 1));
                co_return std::make_shared<ryn::net::quic::BiStream>(std::move(*st));
            };
            auto accept_control = [&]() -> asio::awaitable<std::shared_ptr<ryn::net::quic::BiStream>> {
                auto st = co_await fs->host_conn->accept_bi();
                if (!st) co_return nullptr;
                std::array<std::uint8_t, 1> c{};
                if (!co_await read_exact_from_stream(st->recv, c)) co_return nullptr;
                co_return std::make_shared<ryn::net::quic::BiStream>(std::move(*st));
            };
            fs->viewer_control = run_on(viewer.io, open_control());
            fs->host_control = run_on(host.io, accept_control());
            if (!fs->viewer_control || !fs->host_control) return nullptr;

            TransferRegistry::Config rc_cfg;
            rc_cfg.share_dir = (base / "share").string();
            rc_cfg.services = FileServices{host.pool.get_executor(), clock, statvfs_free_space, {}};
            fs->registry = std::make_shared<TransferRegistry>(std::move(rc_cfg));
            fs->requests = std::make_unique<SessionFileRequests>(fs->registry, fs->host_conn, clock, host.session);
            asio::co_spawn(host.session, fs->requests->accept_upload_streams(), asio::detached);

            ViewerFiles::Config vc;
            vc.connection = fs->viewer_conn;
            vc.executor = viewer.session;
            vc.services = FileServices{viewer.pool.get_executor(), clock, statvfs_free_space, {}};
            vc.downloads_dir = (base / "Downloads").string();
            vc.on_done = [&](const DoneEvent& e) {
                std::lock_guard lock(done_mu);
                if (waiting) waiting->set_value(e);
                waiting = nullptr;
            };
            fs->files = std::make_shared<ViewerFiles>(std::move(vc));
            asio::co_spawn(viewer.session, accept_host_streams(fs->files), asio::detached);
            fs->send = [f = fs.get()](ryn::wire::ViewerControl m) -> asio::awaitable<Status<ryn::wire::TransportError>> {
                std::optional<ryn::wire::HostControl> answer;
                if (auto* g = std::get_if<ryn::wire::FileGet>(&m)) answer = f->requests->handle(*g);
                if (auto* o = std::get_if<ryn::wire::FilePutOffer>(&m)) answer = f->requests->handle(*o);
                if (answer) {
                    if (auto* a = std::get_if<ryn::wire::FilePutAccept>(&*answer)) on_put_accept(f->files, *a);
                }
                co_return ok;
            };
            return fs;
        };
        auto first = open_session();
        if (!first) return 1;
        // Kept to the end like the first: its accept loops run until the endpoints close.
        std::unique_ptr<FileSession> second;

        const double gb = static_cast<double>(size) / 1e9;
        const auto timed = [&](auto start_transfer) {
            std::promise<DoneEvent> p;
            auto f = p.get_future();
            {
                std::lock_guard lock(done_mu);
                waiting = &p;
            }
            const auto start = Clock::now();
            const double cpu_start = cpu_seconds();
            start_transfer();
            const DoneEvent e = f.get();
            const Figures out{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_start};
            std::printf("  processor time %.2f s (%.2f s per GB)\n", out.cpu, out.cpu / gb);
            if (!e.ok) {
                std::printf("  failed: %s\n", e.msg.value_or("").c_str());
                rc = 1;
            }
            return out;
        };
        LoopbackScp scp;
        const auto scp_missing = scp.prepare(base / "ssh");
        // scp right after ours in each direction, so that both meet much the same load.
        const auto run_scp = [&](const fs::path& from, const fs::path& to, bool download) -> std::optional<Figures> {
            if (scp_missing) return std::nullopt;
            auto got = scp.copy(from, to, download);
            fs::remove(to);
            if (!got) {
                std::printf("  scp: %s\n", scp.failure.c_str());
                return std::nullopt;
            }
            std::printf("  scp processor time %.2f s (%.2f s per GB)\n", got->cpu, got->cpu / gb);
            return got;
        };
        std::optional<Figures> down, up, fresh_up, fresh_down, scp_down, scp_up;
        const auto upload = [&](FileSession& on, const char* what) {
            auto viewer_before = on.viewer_conn->stats();
            WindowSampler window(on.viewer_conn);
            auto got = timed([&] { (void)run_on(viewer.session, ft_upload(on.files, on.send, (base / "local.bin").string())); });
            window.print(what);
            print_transport(what, viewer_before, on.viewer_conn->stats());
            // What arrived goes, the incoming folder stays (the host keeps it once made).
            for (const auto& e : fs::recursive_directory_iterator(base / "share"))
                if (e.is_regular_file() && e.path().filename() != "big.bin") fs::remove(e.path());
            return got;
        };
        const auto download = [&](FileSession& on, const char* what) {
            auto host_before = on.host_conn->stats();
            WindowSampler window(on.host_conn);
            auto got = timed([&] { (void)run_on(viewer.session, ft_download(on.files, on.send, "big.bin")); });
            window.print(what);
            print_transport(what, host_before, on.host_conn->stats());
            for (const auto& e : fs::directory_iterator(base / "Downloads")) fs::remove(e.path());
            return got;
        };
        // Both orders in one run, each on a session of its own, so that the transfer after the
        // first meets a sender that has only acknowledged until then, as a user's second transfer
        // the other way does: an upload and then a download on the first session, a download and
        // then an upload on a second one. scp follows each figure it is held against.
        if (only == "all") {
            fresh_up = upload(*first, "upload on a fresh connection");
            down = download(*first, "download after the upload");
            scp_down = run_scp(base / "share" / "big.bin", base / "scp-down.bin", true);
            second = open_session();
            if (!second) return 1;
            fresh_down = download(*second, "download on a fresh connection");
            up = upload(*second, "upload after the download");
            scp_up = run_scp(base / "local.bin", base / "scp-up.bin", false);
            second->viewer_conn->close(0, "bitti");
        } else if (only == "download") {
            down = download(*first, "download");
            scp_down = run_scp(base / "share" / "big.bin", base / "scp-down.bin", true);
        } else {
            up = upload(*first, "upload");
            scp_up = run_scp(base / "local.bin", base / "scp-up.bin", false);
        }
        const double cp = run_cp(base / "local.bin", base / "copy.bin");
        const double mb = static_cast<double>(size) / 1e6;
        const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        const auto report = [&](const char* what, const std::optional<Figures>& ours, const std::optional<Figures>& theirs) {
            if (!ours) return;
            const double rate = mb / ours->seconds;
            std::printf("files: %-8s %8.1f MB/s  (%.2f s)  goal >= 400 MB/s: %s\n", what, rate, ours->seconds,
                        verdict(rate >= 400));
            if (!theirs) {
                std::printf("files: %-8s %8.2f s processor per GB; goals against scp not measured: %s\n", what,
                            ours->cpu / gb, scp_missing ? scp_missing->c_str() : scp.failure.c_str());
                return;
            }
            const double scp_rate = mb / theirs->seconds;
            std::printf("files: %-8s %8.2fx scp  (scp %.1f MB/s in %.2f s, with the flush)  goal >= 2x scp: %s\n", what,
                        rate / scp_rate, scp_rate, theirs->seconds, verdict(rate >= 2 * scp_rate));
            std::printf("files: %-8s %8.2f s processor per GB  (scp %.2f s per GB)  goal <= scp's: %s\n", what,
                        ours->cpu / gb, theirs->cpu / gb, verdict(ours->cpu <= theirs->cpu));
        };
        report(only == "all" ? "download after an upload" : "download", down, scp_down);
        report(only == "all" ? "upload after a download" : "upload", up, scp_up);
        // The second transfer of a session against the first of another, the same way.
        const auto after_ratio = [&](const char* what, const char* first_what, const std::optional<Figures>& after,
                                     const std::optional<Figures>& fresh) {
            if (!after || !fresh) return;
            const double ratio = fresh->seconds / after->seconds;
            std::printf("files: %s %8.1f MB/s, %s %8.1f MB/s: %.2fx  goal >= 0.9x: %s\n", what, mb / after->seconds,
                        first_what, mb / fresh->seconds, ratio, verdict(ratio >= 0.9));
        };
        after_ratio("upload after a download", "upload on a fresh connection", up, fresh_up);
        after_ratio("download after an upload", "download on a fresh connection", down, fresh_down);
        std::printf("files: cp       %8.1f MB/s  (%.2f s, then sync; the same disk's baseline)\n", mb / cp, cp);
        const DigestFigures digest = time_digest(base / "local.bin");
        std::printf("files: SHA-256  %8.1f MB/s  (%.2f s, %.2f s per GB on one thread, %s SHA instructions; each side "
                    "hashes the whole file: no transfer is faster, and %.2f s per GB of its processor time is this)\n",
                    mb / digest.seconds, digest.seconds, digest.seconds / gb, digest.sha_instructions ? "with" : "without",
                    2 * digest.seconds / gb);
        std::printf("machine load after the transfers: %s\n", load_text().c_str());
        std::fflush(stdout);

        // The same download again, beside a video stream and the control round trips, on the first
        // session.
        auto& viewer_conn = first->viewer_conn;
        auto& host_conn = first->host_conn;
        auto& viewer_control = first->viewer_control;
        auto& host_control = first->host_control;
        auto& files = first->files;
        auto& send = first->send;
        auto& registry = first->registry;
        fs::remove(base / "copy.bin");
        for (const auto& e : fs::directory_iterator(base / "Downloads")) fs::remove(e.path());
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto trips = std::make_shared<RoundTrips>();
        asio::co_spawn(host.session, host_video_and_echo(host_conn, host_control, stop), asio::detached);
        asio::co_spawn(viewer.session, viewer_video_and_pings(viewer_conn, viewer_control, trips, stop), asio::detached);
        std::this_thread::sleep_for(1s);  // video and pings under way
        // Where the round trips of one stretch waited: on the way to the host or on the way back.
        const auto print_legs = [&] {
            std::lock_guard lock(trips->mutex);
            std::printf("  its legs: to the host p50 %.2f ms p99 %.2f ms, back p50 %.2f ms p99 %.2f ms\n",
                        percentile(trips->to_host_ms, 0.5), percentile(trips->to_host_ms, 0.99), percentile(trips->back_ms, 0.5),
                        percentile(trips->back_ms, 0.99));
        };
        std::vector<double> idle;
        {
            std::lock_guard lock(trips->mutex);
            trips->recording = true;
        }
        std::this_thread::sleep_for(2s);
        {
            std::lock_guard lock(trips->mutex);
            trips->recording = false;
            idle = trips->ms;
        }
        // The round trips taken while one transfer runs, and the transfer's rate.
        const auto beside = [&](const char* what, auto start_transfer) {
            {
                std::lock_guard lock(trips->mutex);
                trips->clear();
                trips->recording = true;
            }
            const double seconds = timed(start_transfer).seconds;
            std::vector<double> loaded;
            {
                std::lock_guard lock(trips->mutex);
                trips->recording = false;
                loaded = trips->ms;
            }
            std::printf("files: %-8s beside video  %8.1f MB/s  (%.2f s)\n", what, mb / seconds, seconds);
            std::printf("files: control round trip, video and %-8s  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu) "
                        "(goal p99 < 5 ms; video only: p99 %.2f ms)\n",
                        what, percentile(loaded, 0.5), percentile(loaded, 0.99), percentile(loaded, 1.0), loaded.size(),
                        percentile(idle, 0.99));
            print_legs();
            std::fflush(stdout);
        };
        std::printf("files: control round trip, video only:          p50 %.2f ms  p99 %.2f ms  (%zu)\n",
                    percentile(idle, 0.5), percentile(idle, 0.99), idle.size());
        print_legs();
        beside("download", [&] { (void)run_on(viewer.session, ft_download(files, send, "big.bin")); });
        beside("upload", [&] { (void)run_on(viewer.session, ft_upload(files, send, (base / "local.bin").string())); });
        *stop = true;
        std::printf("machine load at the end: %s\n", load_text().c_str());
        std::this_thread::sleep_for(200ms);
        viewer_conn->close(0, "bitti");
        files.reset();
        viewer_control.reset();
        host_control.reset();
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
