// Two processes over loopback: the host program and the viewer program, driven line by line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/h264_decoder.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// What a child's sanitizers wrote: each child gets its own folder for their reports, so a report
// can neither be lost on a closed pipe nor be blamed on the wrong program.
class SanitizerLogs {
public:
    SanitizerLogs() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ryn-e2e-XXXXXX";
        if (mkdtemp(pattern.data())) dir_ = pattern;
        EXPECT_FALSE(dir_.empty()) << "no folder for sanitizer logs";
    }
    ~SanitizerLogs() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // The child's environment: the inherited one with each sanitizer's options extended by a
    // log path inside this folder.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env;
        std::string asan, ubsan;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("ASAN_OPTIONS=")) asan = v.substr(13);
            else if (v.starts_with("UBSAN_OPTIONS=")) ubsan = v.substr(14);
            else env.emplace_back(v);
        }
        auto with_log = [&](const std::string& options, const char* name) {
            return (options.empty() ? std::string() : options + ":") + "log_path=" + dir_ + "/" + name;
        };
        env.push_back("ASAN_OPTIONS=" + with_log(asan, "asan"));
        env.push_back("UBSAN_OPTIONS=" + with_log(ubsan, "ubsan"));
        for (const auto& e : extra) env.push_back(e);
        return env;
    }
    // Everything the sanitizers reported; empty when they found nothing.
    std::string reports() const {
        std::string out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            if (!text.str().empty()) out += "--- " + entry.path().filename().string() + "\n" + text.str();
        }
        return out;
    }

private:
    std::string dir_;
};

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// One child program driven line by line. Its end is always checked: `finish` (or, when a test
// did not call it, the destructor) closes its input, waits for it, and fails the test unless it
// exited with the expected status and its sanitizers reported nothing.
class Process {
public:
    Process(std::vector<std::string> args, std::vector<std::string> extra_env = {}) : name_(args.at(0)) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store = logs_.environment(extra_env);
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0) << args[0];
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Process() {
        if (!finished_) finish();
        close(stdout_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write_line(const std::string& s) {
        std::string line = s + "\n";
        ASSERT_EQ(write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0) << name_; }

    // Closes the input, waits up to `limit` for the program to end (then kills it) and checks its
    // exit status and sanitizer reports.
    void finish(int expected_exit = 0, std::chrono::milliseconds limit = 15s) {
        finished_ = true;
        close_stdin();
        if (pid_ <= 0) return;
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
            else usleep(10'000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << name_ << " did not end within " << limit.count() << " ms";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected_exit)
                << name_ << " ended with " << describe_status(status) << ", expected exit " << expected_exit;
        }
        pid_ = -1;
        const std::string reports = logs_.reports();
        EXPECT_TRUE(reports.empty()) << name_ << " sanitizer reports:\n" << reports;
    }

    // The next line, or nothing when the program ended or `limit` passed.
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines.push_back(l);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char tmp[4096];
            auto n = read(stdout_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
    // Reads until a line starting with `prefix`.
    std::optional<std::string> until(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
            if (l->rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }
    bool saw(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    SanitizerLogs logs_;
    std::string name_;
    bool finished_ = false;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buf_;
};

struct Pointer {
    int x = -1, y = -1;
};
Pointer query_pointer(const std::string& display) {
    Pointer p;
    auto* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return p;
    }
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    if (r) {
        p.x = r->root_x;
        p.y = r->root_y;
        free(r);
    }
    xcb_disconnect(c);
    return p;
}

std::string host_port(Process& host) {
    auto l = host.until("port ");
    EXPECT_TRUE(l) << "host did not start";
    return l ? l->substr(5) : "0";
}

TEST(TwoProcessSession, ViewerSeesVideoSendsInputAndEndsTheSession) {
    Process host({RYN_E2E_HOST, "--pin", "123456", "--seed", "5", "--size", "640", "360"});
    auto port = host_port(host);
    Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--pin", "123456", "--frames", "30",
                    "--viewer-closes"});
    auto identity = viewer.until("identity ");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->rfind("identity unknown_host ", 0), 0u) << *identity;
    auto connected = viewer.until("connected ");
    ASSERT_TRUE(connected) << (viewer.lines.empty() ? "" : viewer.lines.back());
    EXPECT_NE(connected->find(R"("video":{"width":640,"height":360)"), std::string::npos) << *connected;
    auto video = viewer.until("video ");
    ASSERT_TRUE(video);
    int frames = 0, first_key = 0, decoded = 0, errors = 0;
    char size[32] = {};
    ASSERT_EQ(std::sscanf(video->c_str(), "video frames %d first_key %d decoded %d errors %d size %31s", &frames,
                          &first_key, &decoded, &errors, size),
              5);
    EXPECT_GE(frames, 30);
    EXPECT_EQ(first_key, 1);
    EXPECT_EQ(decoded, frames);  // low-delay decoding: every access unit in order gives a picture
    EXPECT_EQ(errors, 0);
    EXPECT_STREQ(size, "640x360");
    EXPECT_TRUE(viewer.saw("event ryn://video-info {\"width\":640,\"height\":360"));
    ASSERT_TRUE(viewer.until("done"));
    EXPECT_TRUE(viewer.saw("closed {\"state\":\"closed\",\"reason\":\"Bağlantıyı kapattınız.\""));

    auto move = host.until("input move ");
    ASSERT_TRUE(move);
    EXPECT_EQ(*move, "input move 0.250000 0.500000");
    EXPECT_TRUE(host.until("input key KeyA down"));
    auto closed = host.until("session_closed ");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->rfind("session_closed 0 viewer kapatti", 0), 0u) << *closed;
    EXPECT_TRUE(host.until("session_ended 0"));  // the viewer ended it
    host.close_stdin();
}

TEST(TwoProcessSession, HostStopsSharingAndTheViewerIsTold) {
    Process host({RYN_E2E_HOST, "--seed", "6"});
    auto port = host_port(host);
    Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--frames", "5"});
    ASSERT_TRUE(viewer.until("waiting_close"));
    host.write_line("stop");
    ASSERT_TRUE(viewer.until("done"));
    EXPECT_TRUE(viewer.saw("closed {\"state\":\"closed\",\"reason\":\"Karşı taraf paylaşımı durdurdu.\""));
    host.close_stdin();
}

// The viewer program is told to end (SIGTERM, SIGINT) in the middle of a live session: it closes the
// session, waits for every one of its tasks, and exits normally; the host hears the viewer's own
// close, not a lost connection.
TEST(TwoProcessSession, ViewerProgramEndsWhileTheSessionIsLive) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Process host({RYN_E2E_HOST, "--seed", "12"});
        auto port = host_port(host);
        Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--frames", "5"});
        ASSERT_TRUE(viewer.until("waiting_close"));
        ASSERT_TRUE(host.until("session_started"));
        viewer.signal(sig);
        ASSERT_TRUE(viewer.until("ended"));
        EXPECT_FALSE(viewer.saw("done"));  // it ended because it was told to, mid-session
        viewer.finish(0);
        auto closed = host.until("session_closed ");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->rfind("session_closed 0 viewer kapatti", 0), 0u) << *closed;
        EXPECT_TRUE(host.until("session_ended 0"));
        host.finish(0);
    }
}

TEST(TwoProcessSession, HostEndsWhileASessionIsLive) {
    // A signal is a normal stop, as the end of the program's input is: the viewer is told that
    // sharing stopped and the host ends cleanly, with every task joined first.
    struct Case {
        const char* name;
        int signal;  // 0: end of input
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"end of input", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process host({RYN_E2E_HOST, "--seed", "10"});
        auto port = host_port(host);
        Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--frames", "5"});
        ASSERT_TRUE(viewer.until("waiting_close"));
        ASSERT_TRUE(host.until("session_started"));
        if (c.signal) host.signal(c.signal);
        else host.close_stdin();
        host.finish();
        ASSERT_TRUE(viewer.until("done"));
        EXPECT_TRUE(viewer.saw("closed {\"state\":\"closed\",\"reason\":\"Karşı taraf paylaşımı durdurdu.\""));
        viewer.finish();
    }
}

TEST(TwoProcessSession, WrongAccessCodeAndRefusedConsentReachTheViewer) {
    {
        Process host({RYN_E2E_HOST, "--pin", "123456", "--seed", "7"});
        auto port = host_port(host);
        Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--pin", "999999"});
        auto err = viewer.until("error ");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->rfind("error pin_failed ", 0), 0u) << *err;
        host.close_stdin();
    }
    {
        Process host({RYN_E2E_HOST, "--seed", "8", "--deny"});
        auto port = host_port(host);
        Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port});
        auto err = viewer.until("error ");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->rfind("error consent_denied ", 0), 0u) << *err;
        host.close_stdin();
    }
}

TEST(TwoProcessSession, RealCaptureUnderXvfbAndThePointerMoves) {
    std::string why;
    auto x = ryn::capture::testing::Xvfb::start(800, 600, &why);
    if (!x) GTEST_SKIP() << "no X server: " << why;
    Process host({RYN_E2E_HOST, "--seed", "9", "--monitor"}, {"DISPLAY=" + x->display()});
    auto port = host_port(host);
    Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--frames", "10", "--viewer-closes"});
    auto video = viewer.until("video ");
    ASSERT_TRUE(video) << (viewer.lines.empty() ? "" : viewer.lines.back());
    EXPECT_NE(video->find("first_key 1"), std::string::npos) << *video;
    EXPECT_NE(video->find("errors 0"), std::string::npos) << *video;
    EXPECT_NE(video->find("size 800x600"), std::string::npos) << *video;
    ASSERT_TRUE(host.until("input move "));
    Pointer p;
    for (int i = 0; i < 50; ++i) {
        p = query_pointer(x->display());
        if (p.x == 199 && p.y == 299) break;
        usleep(20'000);
    }
    EXPECT_EQ(p.x, 199);  // 0.25 of 800 pixels (0..799)
    EXPECT_EQ(p.y, 299);  // 0.5 of 600 pixels (0..599)
    ASSERT_TRUE(viewer.until("done"));
    host.close_stdin();
}

}  // namespace
