// Time from a viewer's admission to its first decoded picture, host and viewer in two processes on
// loopback: a private 1920x1080 X screen showing a busy picture, the host program (this program
// started again with --host) capturing it with the software encoder at 30 fps, and this process as
// the viewer, connecting by address with an access code (so the host's scrypt check runs) and
// decoding the first picture. Every run starts with the host idle; between runs the viewer leaves
// and the host has time to release what the session held.
//
// Printed: admission -> first decoded picture (p50, p99) beside the goal and the machine's load,
// and each start-up step as the median time after the admission (negative: done before it).
//   bench_first_picture [runs]

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bench/percentile.hpp"
#include "app/commands/viewer_commands.hpp"
#include "bench/connect_to_first_picture.hpp"
#include "bench/loopback_host.hpp"
#include "host/engine.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "testing/host/h264_decoder.hpp"
#include "testing/eventually.hpp"
#include "testing/host/scripted_consent.hpp"
#include "testing/host/scripted_host.hpp"
#include "testing/in_memory_settings.hpp"
#include "testing/process/ends_with_parent.hpp"
#include "testing/x11/x_session.hpp"
using namespace ryn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kHostSeed = 21;
constexpr const char* kCode = "482915";

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using ryn::testing::sleep_for;

identity::DeviceIdentity host_identity() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(kHostSeed);
    return identity::DeviceIdentity::from_seed(seed);
}

// ---- The host program ---------------------------------------------------------------------------

// Lines on stdout: "port N", then for each "steps" on stdin one line of NAME=NANOSECONDS pairs
// (0: not reached). End of input ends the program.
int run_host() {
    ryn::media::source::CaptureConfig cc;
    cc.source = ryn::media::source::MonitorSource{0};
    cc.fps = 30;
    cc.hardware_encoder = false;
    auto capture = ryn::media::pipeline::start_capture(cc);
    if (!capture) {
        std::cout << "error capture " << capture.error().message << std::endl;
        return 2;
    }
    asio::io_context io;
    auto consent = std::make_shared<ryn::testing::ScriptedConsent>(0);
    std::unique_ptr<host::HostHandle> handle;
    auto config = bench::loopback_host_config(io.get_executor(), *capture, kCode);
    config.handshake_deadline = 60s;
    asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
    int rc = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto started = co_await host::start_host(std::move(config), host_identity(), consent);
        if (!started) {
            std::cout << "error host" << std::endl;
            rc = 3;
            input.close();
            co_return;
        }
        handle = std::move(*started);
        std::cout << "port " << handle->local_addr.port() << std::endl;
        asio::streambuf buffer;
        for (;;) {
            auto [ec, n] = co_await asio::async_read_until(input, buffer, '\n', asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) break;
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n) - 1);
            buffer.consume(n);
            if (line != "steps") continue;
            auto at = [](const std::optional<Clock::time_point>& t) { return t ? ns_of(*t) : 0; };
            const auto s = (*capture)->startup();
            auto active = handle->shared->sessions().active();
            const std::int64_t sent = active && active->video_counters ? active->video_counters->first_record_ns.load() : 0;
            std::cout << "steps admitted=" << ns_of(consent->answered_at) << " capture_ready=" << at(s.capture_ready)
                      << " encoder_open=" << at(s.encoder_open) << " reading=" << at(s.reading_started)
                      << " first_grab=" << at(s.first_grab) << " first_encode=" << at(s.first_encode) << " first_sent=" << sent
                      << std::endl;
        }
        co_await host::shutdown_host(std::move(handle));
    }, [&](std::exception_ptr e) {
        if (e) rc = 4;
    });
    io.run();
    (*capture)->stop();
    return rc;
}

// ---- The viewer side ----------------------------------------------------------------------------

// Makes the root of the X screen on `display` show a busy picture (many coloured rectangles), so
// the first key frame costs what a real desktop's does. False when the screen cannot be reached.
bool paint_busy_picture(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t colour = random() & 0xFFFFFF;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{static_cast<std::int16_t>(random() % 1920), static_cast<std::int16_t>(random() % 1080),
                          static_cast<std::uint16_t>(4 + random() % (i < 100 ? 600 : 60)),
                          static_cast<std::uint16_t>(4 + random() % (i < 100 ? 400 : 30))};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &r);
    }
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

// The host program as a child with pipes on its standard input and output; its lines are read on
// a thread of their own so the viewer's runtime never blocks on them.
class HostProgram {
public:
    HostProgram(const std::string& display) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ryn::testing::end_with_parent(parent, SIGTERM);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execl("/proc/self/exe", "bench_first_picture", "--host", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string line;
            char ch;
            while (::read(fd, &ch, 1) == 1) {
                if (ch != '\n') {
                    line += ch;
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(std::move(line));
                }
                cv_.notify_all();
                line.clear();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~HostProgram() {
        if (to_ >= 0) ::close(to_);  // end of input ends the host
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (reader_.joinable()) reader_.join();
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        [[maybe_unused]] auto n = ::write(to_, l.data(), l.size());
    }
    // The next line, or nothing when the program ended or `wait` passed.
    std::optional<std::string> next_line(Clock::duration wait) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, wait, [&] { return !lines_.empty() || ended_; });
        if (lines_.empty()) return std::nullopt;
        auto l = std::move(lines_.front());
        lines_.pop_front();
        return l;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

using ryn::bench::percentile;

std::map<std::string, std::int64_t> parse_steps(const std::string& line) {
    std::map<std::string, std::int64_t> out;
    std::istringstream in(line.substr(6));
    std::string pair;
    while (in >> pair) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = std::stoll(pair.substr(eq + 1));
    }
    return out;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int run_viewer(int runs) {
    // A private X server at 1920x1080 (a later -screen replaces the session's own size).
    ryn::testing::XSession screen(false, false, {"-screen", "0", "1920x1080x24"});
    if (!screen.ok() || !paint_busy_picture(screen.display())) {
        std::printf("first picture: no private X screen (Xvfb missing?); nothing measured\n");
        return 1;
    }
    HostProgram host(screen.display());
    std::optional<std::string> port;
    while (auto line = host.next_line(60s)) {
        if (line->starts_with("port ")) {
            port = line->substr(5);
            break;
        }
        std::printf("host: %s\n", line->c_str());
    }
    if (!port) {
        std::printf("first picture: the host program did not start\n");
        return 1;
    }
    const std::string target = "127.0.0.1:" + *port;
    const auto fingerprint = identity::PeerIdentity::from_public_key(host_identity().public_key()).fingerprint_hex;
    const std::string load_before = load_average();

    asio::io_context io;
    ryn::testing::FakeViewerHost vh(io.get_executor(), identity::DeviceIdentity::generate());
    vh.discard_events = true;
    vh.name = "ölçüm";
    viewer::ViewerState state(vh);
    // Per step: milliseconds after the admission, one entry per run.
    const std::vector<std::string> steps = {"capture_ready", "encoder_open", "reading", "first_grab", "first_encode", "first_sent"};
    std::map<std::string, std::vector<double>> after;
    std::vector<double> to_picture, connect_to_admission, connect_to_picture;
    int rc = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            const auto first = co_await bench::connect_to_first_picture(state, target, kCode, fingerprint, t0, 20s);
            if (!first.connected) {
                rc = 1;
                break;
            }
            const auto decoded = first.decoded;
            host.send("steps");
            std::optional<std::string> line;
            while (auto l = host.next_line(5s)) {
                if (l->starts_with("steps ")) {
                    line = std::move(l);
                    break;
                }
            }
            viewer::close_active_viewer(state);
            if (!decoded || !line) {
                std::printf("run %d: %s\n", i, decoded ? "the host gave no steps" : "no picture within 20 s");
                rc = 1;
                break;
            }
            const auto marks = parse_steps(*line);
            const double admitted = static_cast<double>(marks.at("admitted"));
            auto ms_after = [&](double ns) { return (ns - admitted) / 1e6; };
            to_picture.push_back(ms_after(static_cast<double>(ns_of(*decoded))));
            connect_to_admission.push_back((admitted - static_cast<double>(ns_of(t0))) / 1e6);
            connect_to_picture.push_back(std::chrono::duration<double, std::milli>(*decoded - t0).count());
            for (const auto& s : steps) {
                const auto it = marks.find(s);
                if (it != marks.end() && it->second != 0) after[s].push_back(ms_after(static_cast<double>(it->second)));
            }
            // The host drops what the session held and goes idle before the next run.
            co_await sleep_for(1500ms);
        }
        co_await state.shutdown();
    }, [&](std::exception_ptr e) {
        if (e) rc = 1;
    });
    io.run();
    if (to_picture.empty()) return 1;

    auto median = [&](const std::string& s) {
        const auto it = after.find(s);
        if (it == after.end() || it->second.empty()) return std::string("-");
        char b[32];
        std::snprintf(b, sizeof b, "%+.1f", percentile(it->second, 0.5));
        return std::string(b);
    };
    std::printf("first picture, two processes, 1920x1080 X screen, software encoder, %zu runs, load %s -> %s on %u processors\n",
                to_picture.size(), load_before.c_str(), load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("first picture: admission -> first decoded picture p50 %.1f ms, p99 %.1f ms (goal p50 < 150 ms)\n",
                percentile(to_picture, 0.5), percentile(to_picture, 0.99));
    std::printf("first picture: steps in ms after the admission (median; negative = done before it): capture ready %s, "
                "encoder open %s, screen read from %s, first grab %s, first encode %s, first frame sent %s, first frame "
                "decoded %+.1f; no window here, so first picture drawn = decoded\n",
                median("capture_ready").c_str(), median("encoder_open").c_str(), median("reading").c_str(),
                median("first_grab").c_str(), median("first_encode").c_str(), median("first_sent").c_str(),
                percentile(to_picture, 0.5));
    std::printf("first picture: connect command -> admission (handshake, Hello, scrypt) p50 %.1f ms; connect -> first "
                "decoded picture p50 %.1f ms, p99 %.1f ms\n",
                percentile(connect_to_admission, 0.5), percentile(connect_to_picture, 0.5), percentile(connect_to_picture, 0.99));
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string_view(argv[1]) == "--host") return run_host();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    return run_viewer(runs);
}
