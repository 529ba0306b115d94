// Two copies of the program over loopback, driven only through their commands (the loopback test
// shell serves the same command surface the window does): the host shares its screen with an
// access code, the viewer connects, confirms the host's identity, the host's user consents, video
// arrives, input lands on the host's screen, and the session ends from either side: the viewer
// leaves, the host cuts the session, the host stops sharing, or either program ends while the
// session is live. Every program's end is checked: exit status and sanitizer output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/eventually.hpp"
#include "testing/process/child_process.hpp"
#include "testing/process/ends_with_parent.hpp"
#include "testing/update/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/x_session.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ryn::testing::eventually;

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program's server-sent events, read on a thread of their own into one growing text until the
// program ends its stream.
class EventLog {
public:
    EventLog(const std::string& url, const std::string& token) {
        std::promise<void> opened;
        auto open = opened.get_future();
        reader_ = std::thread([this, url, token, opened = std::move(opened)]() mutable {
            ryn::testing::read_event_stream_until(
                url, {"X-Ryn-Token: " + token},
                [this](const std::string& text) {
                    std::lock_guard lock(mutex_);
                    text_ = text;
                    changed_.notify_all();
                    return false;
                },
                600s, [&opened] { opened.set_value(); });
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
        open_ = open.wait_for(60s) == std::future_status::ready;
    }
    ~EventLog() {
        if (reader_.joinable()) reader_.join();
    }
    bool open() const { return open_; }

    // The first match of `pattern` in the text after `from` (an offset into the whole text);
    // waits up to `limit` for it. `from` moves past the match.
    std::optional<std::smatch> wait_for(const std::regex& pattern, std::size_t& from, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        std::optional<std::smatch> found;
        changed_.wait_for(lock, limit, [&] {
            if (text_.size() > from) {
                copy_ = text_;
                std::smatch m;
                if (std::regex_search(copy_.cbegin() + static_cast<std::ptrdiff_t>(from), copy_.cend(), m, pattern)) {
                    found = m;
                    from = static_cast<std::size_t>(m[0].second - copy_.cbegin());
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return text_.size();
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::string copy_;  // what the last match points into
    bool ended_ = false;
    bool open_ = false;
    std::thread reader_;
};

// One program with its own user folders, reached through its command surface. Its output goes to
// files, so that nothing it writes can ever block it on a full pipe.
struct Program {
    ryn::testing::TempDir dir;
    pid_t pid = -1;
    bool ended = false;
    std::string origin, token;
    std::unique_ptr<EventLog> events;

    Program(const std::string& display) {
        std::map<std::string, std::string> set = {
            {"HOME", dir.path().string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_RUNTIME_DIR", dir.path().string()},
            {"RYN_YAZILIM_KODLAYICI", "1"},
        };
        std::vector<std::string> unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
        if (!display.empty()) set["DISPLAY"] = display;
        // Ends with this test, however the test ends.
        pid = ryn::testing::start_with_output_files(RYN_TEST_SHELL_BIN, {}, out_path().string(), err_path().string(), set, unset);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        static const std::regex line("RYN_TEST_SHELL (http://127\\.0\\.0\\.1:[0-9]+)/\\?token=([0-9a-zA-Z]+)\n");
        while (std::chrono::steady_clock::now() < deadline && running()) {
            const std::string out = read_whole(out_path());
            std::smatch m;
            if (std::regex_search(out, m, line)) {
                origin = m[1].str();
                token = m[2].str();
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!origin.empty()) events = std::make_unique<EventLog>(origin + "/events", token);
    }
    ~Program() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        events.reset();
    }
    std::filesystem::path out_path() const { return dir.path() / "out.txt"; }
    // Its standard error and the program's own log files, for a failure's message.
    std::string logs() const {
        std::string text = read_whole(err_path());
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "data", ec)) {
            if (entry.path().extension() == ".log") text += "\n--- " + entry.path().string() + "\n" + read_whole(entry.path());
        }
        return text;
    }
    std::filesystem::path err_path() const { return dir.path() / "err.txt"; }
    bool ready() const { return !origin.empty() && events && events->open(); }
    bool running() {
        if (pid <= 0 || ended) return false;
        return ::waitpid(pid, nullptr, WNOHANG) == 0;
    }

    ryn::testing::HttpReply call(const std::string& name, const json& args, std::chrono::milliseconds limit = 60s) const {
        return ryn::testing::http_request("POST", origin + "/invoke/" + name, args.dump(),
                                          {"Content-Type: application/json", "X-Ryn-Token: " + token}, limit);
    }
    json ok(const std::string& name, const json& args = json::object()) const {
        auto r = call(name, args);
        EXPECT_EQ(r.status, 200) << name << " " << r.body << r.error;
        if (r.status != 200 || r.content_type != "application/json") return json::value_t::discarded;
        return json::parse(r.body);
    }

    // Waits for the program's end: exit code 0 and no sanitizer report.
    static std::string thread_stacks(pid_t pid) {
        std::string cmd = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt 12' 2>&1 | grep -E '^(Thread|#)' | head -300";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            std::size_t n = 0;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    void expect_clean_end(std::chrono::seconds limit = 120s) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const std::string err = read_whole(err_path());
        if (done != pid) {
            // Its threads' stacks tell where it stopped; then it is ended for good.
            const std::string stacks = thread_stacks(pid);
            ADD_FAILURE() << origin << ": the program did not end\n" << stacks << "\n" << err;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ended = true;
            return;
        }
        ended = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
            EXPECT_EQ(err.find(report), std::string::npos) << err;
        }
    }
    // Ends the program through app_exit.
    void exit() {
        auto r = call("app_exit", json::object());
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        expect_clean_end();
    }
    // Ends the program as the desktop's termination request does.
    void terminate() {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        expect_clean_end();
    }
};

std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

struct XState {
    std::pair<int, int> pointer{-1, -1};
    int keys_down = -1;
};

// The X server's RandR monitors as "name WxH+X+Y" words; what failed otherwise.
std::string randr_monitors(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return "no connection";
    }
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::string out;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), &error);
    if (reply == nullptr) {
        out = "no reply, error " + std::to_string(error ? error->error_code : -1);
        std::free(error);
    } else {
        out = std::to_string(xcb_randr_get_monitors_monitors_length(reply)) + " monitors";
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
            std::string name = "(no name)";
            if (auto* atom = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr)) {
                name.assign(xcb_get_atom_name_name(atom), static_cast<std::size_t>(xcb_get_atom_name_name_length(atom)));
                std::free(atom);
            }
            out += " " + name + " " + std::to_string(it.data->width) + "x" + std::to_string(it.data->height);
        }
        std::free(reply);
    }
    xcb_disconnect(c);
    return out;
}

XState read_x_state(const std::string& display) {
    XState out;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return out;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
        out.pointer = {reply->root_x, reply->root_y};
        free(reply);
    }
    if (auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
        out.keys_down = 0;
        for (std::uint8_t byte : reply->keys) out.keys_down += __builtin_popcount(byte);
        free(reply);
    }
    xcb_disconnect(c);
    return out;
}

// The rendezvous server program on 127.0.0.1 with a key file of its own; its address and its key's
// fingerprint are read from what it prints, as a person setting it up reads them.
struct RendezvousProgram {
    ryn::testing::TempDir dir;
    pid_t pid = -1;
    std::string address, fingerprint;

    RendezvousProgram() {
        const std::string out = (dir.path() / "out.txt").string(), err = (dir.path() / "err.txt").string();
        // The server must not outlive the test, however the test ends.
        pid = ryn::testing::start_with_output_files(
            RYN_RV_BIN, {"--listen", "127.0.0.1:0", "--key", (dir.path() / "rv.key").string()}, out, err, {}, {}, SIGTERM);
        static const std::regex printed("Dinleniyor: (127\\.0\\.0\\.1:[0-9]+)\n[\\s\\S]*Parmak izi: ([0-9a-f]{64})\n");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string text = read_whole(out);
            std::smatch m;
            if (std::regex_search(text, m, printed)) {
                address = m[1].str();
                fingerprint = m[2].str();
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~RendezvousProgram() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    bool ready() const { return !address.empty() && !fingerprint.empty(); }
    std::string logs() const { return read_whole(dir.path() / "out.txt") + read_whole(dir.path() / "err.txt"); }
};

// A host sharing a private X screen and a viewer without any display, both over loopback.
class CommandSession : public ::testing::Test {
protected:
    void SetUp() override {
        x_ = std::make_unique<ryn::testing::XSession>(false, false, std::vector<std::string>{"-screen", "0", "640x480x24"});
        if (!x_->ok()) {
            if (ryn::testing::running_in_ci()) FAIL() << "Xvfb is needed under CI";
            GTEST_SKIP() << "no Xvfb";
        }
        host_ = std::make_unique<Program>(x_->display());
        viewer_ = std::make_unique<Program>("");
        ASSERT_TRUE(host_->ready()) << read_whole(host_->err_path());
        ASSERT_TRUE(viewer_->ready()) << read_whole(viewer_->err_path());

        // The host: loopback only, no internet, an access code; then sharing on.
        port_ = free_udp_port();
        auto saved = host_->ok("settings_set", {{"payload", {{"port", port_}, {"bind_addr", "127.0.0.1"}, {"internet_enabled", false}}},
                                                {"newPin", "246810"}});
        ASSERT_TRUE(saved.is_object());
        EXPECT_EQ(saved["settings"]["pin_enabled"], true);
        auto started = host_->call("host_start", {{"port", nullptr}});
        ASSERT_EQ(started.status, 200) << started.body << started.error << "\nX: " << randr_monitors(x_->display()) << "\n"
                                       << host_->logs();
        const json state = json::parse(started.body);
        ASSERT_EQ(state["running"], true) << state;
        EXPECT_EQ(state["port"], port_);
        viewer_->ok("settings_set", {{"payload", {{"internet_enabled", false}}}});
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // A viewer's connection the host's user approves; its session number (0 when it failed).
    // `to` is the host's address unless given (a device number, for instance).
    std::uint64_t connect(std::string to = {}) {
        if (to.empty()) to = target();
        if (fingerprint_.empty()) {
            // The first attempt meets an unknown host: the identity comes back to be confirmed.
            auto first = viewer_->call("viewer_connect", {{"target", to}, {"pinCode", "246810"}, {"acceptFingerprint", nullptr}});
            EXPECT_EQ(first.status, 400) << first.body;
            auto prompt = json::parse(first.body, nullptr, false);
            EXPECT_EQ(prompt["kind"], "unknown_host") << prompt;
            if (prompt["kind"] != "unknown_host") return 0;
            fingerprint_ = prompt["fingerprint"];
        }
        // The confirmed attempt waits for the host's user, who is asked through "ryn://consent-request".
        auto connect = std::async(std::launch::async, [this, to] {
            return viewer_->call("viewer_connect", {{"target", to}, {"pinCode", "246810"}, {"acceptFingerprint", fingerprint_}},
                                 120s);
        });
        auto asked = host_->events->wait_for(std::regex("ryn://consent-request\",\"payload\":\\{\"request_id\":([0-9]+),"), host_seen_);
        EXPECT_TRUE(asked) << host_->events->text();
        if (!asked) return 0;
        const std::uint64_t request_id = std::stoull((*asked)[1].str());
        EXPECT_EQ(host_->ok("consent_respond", {{"requestId", request_id}, {"approve", true}}), true);
        // The same answer again finds no question waiting.
        EXPECT_EQ(host_->ok("consent_respond", {{"requestId", request_id}, {"approve", true}}), false);
        auto connected = connect.get();
        EXPECT_EQ(connected.status, 200) << connected.body << connected.error;
        if (connected.status != 200) return 0;
        auto session = json::parse(connected.body);
        EXPECT_EQ(session["host_fingerprint_hex"], fingerprint_);
        EXPECT_TRUE(eventually([&] { return !host_->ok("host_status")["session"].is_null(); }));
        return session["session_id"];
    }

    // Polls video until a batch holding a key frame arrived; every batch is checked on the way.
    void expect_video() {
        bool key_frame = false;
        int frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!key_frame && std::chrono::steady_clock::now() < deadline) {
            auto r = viewer_->call("viewer_poll_video", json::object(), 10s);
            ASSERT_EQ(r.status, 200) << r.error << "\n" << read_whole(viewer_->err_path());
            ASSERT_EQ(r.content_type, "application/octet-stream");
            if (r.body.empty()) continue;
            ASSERT_EQ(static_cast<unsigned char>(r.body[0]), 0xB2);
            std::size_t at = 1;
            while (at < r.body.size()) {
                ASSERT_LE(at + 5, r.body.size());
                const auto flag = static_cast<unsigned char>(r.body[at]);
                std::uint32_t len = 0;
                for (int b = 3; b >= 0; --b) len = (len << 8) | static_cast<unsigned char>(r.body[at + 1 + b]);
                ASSERT_GT(len, 0u);
                ASSERT_LE(at + 5 + len, r.body.size());
                if (flag & 1) key_frame = true;
                ++frames;
                at += 5 + len;
            }
        }
        EXPECT_TRUE(key_frame) << frames << " frames without a key frame";
    }

    // Waits for the viewer's "ryn://viewer-state" closed of `session_id`.
    void expect_viewer_closed(std::uint64_t session_id) {
        const std::regex closed("ryn://viewer-state\",\"payload\":\\{[^\n]*\"state\":\"closed\"[^\n]*\"session_id\":" +
                                std::to_string(session_id) + "[^0-9]");
        EXPECT_TRUE(viewer_->events->wait_for(closed, viewer_seen_)) << viewer_->events->text();
        EXPECT_TRUE(eventually([&] { return viewer_->ok("viewer_status")["session"].is_null(); }));
    }

    std::unique_ptr<ryn::testing::XSession> x_;
    std::unique_ptr<Program> host_;
    std::unique_ptr<Program> viewer_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::size_t host_seen_ = 0;
    std::size_t viewer_seen_ = 0;
};

TEST_F(CommandSession, VideoAndInputReachTheirSidesAndTheViewerLeaves) {
    const std::uint64_t session_id = connect();
    ASSERT_NE(session_id, 0u);
    expect_video();

    // Input: the pointer lands in the middle of the host's screen; a key goes down there.
    EXPECT_EQ(read_x_state(x_->display()).keys_down, 0);
    EXPECT_EQ(viewer_->ok("send_input_batch", {{"events", json::array({{{"MouseMove", {{"x", 0.5}, {"y", 0.25}}}},
                                                                        {{"Key", {{"code", "KeyA"}, {"down", true}}}}})}}),
              nullptr);
    XState seen;
    EXPECT_TRUE(eventually([&] {
        seen = read_x_state(x_->display());
        return seen.pointer == std::pair<int, int>{320, 120} && seen.keys_down == 1;
    })) << seen.pointer.first << "," << seen.pointer.second << " keys " << seen.keys_down;
    EXPECT_EQ(viewer_->ok("viewer_status")["session"]["session_id"], session_id);

    // The viewer leaves with the key still down: the host sees the session end and lets the key up.
    EXPECT_EQ(viewer_->ok("viewer_disconnect"), true);
    expect_viewer_closed(session_id);
    EXPECT_TRUE(eventually([&] { return host_->ok("host_status")["session"].is_null(); }));
    EXPECT_TRUE(eventually([&] { return read_x_state(x_->display()).keys_down == 0; }));
    EXPECT_EQ(host_->ok("host_stop")["running"], false);
    viewer_->exit();
    host_->exit();
}

TEST_F(CommandSession, TheHostCutsTheSessionThenStopsSharingAndTheViewerIsTold) {
    const std::uint64_t first = connect();
    ASSERT_NE(first, 0u);
    const json session = host_->ok("host_status")["session"];
    ASSERT_TRUE(session.is_object()) << session;
    // A number of no session of this run closes nothing.
    EXPECT_EQ(host_->ok("host_disconnect_session", {{"sessionId", 12345}}), false);
    EXPECT_EQ(host_->ok("host_disconnect_session", {{"sessionId", session["session_id"]}}), true);
    expect_viewer_closed(first);
    EXPECT_TRUE(eventually([&] { return host_->ok("host_status")["session"].is_null(); }));

    // Again, now ended by the host's stop of sharing.
    const std::uint64_t second = connect();
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    auto stopped = host_->ok("host_stop");
    EXPECT_EQ(stopped["running"], false) << stopped;
    EXPECT_TRUE(stopped["session"].is_null()) << stopped;
    expect_viewer_closed(second);
    EXPECT_EQ(host_->ok("host_disconnect_session", {{"sessionId", nullptr}}), false);
    viewer_->exit();
    host_->exit();
}

TEST_F(CommandSession, TheHostEndsDuringTheSessionAndTheViewerStaysSane) {
    const std::uint64_t session_id = connect();
    ASSERT_NE(session_id, 0u);
    expect_video();
    host_->exit();
    expect_viewer_closed(session_id);
    // The viewer goes on answering; a poll without a session is the empty answer.
    auto r = viewer_->call("viewer_poll_video", json::object(), 10s);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.empty());
    viewer_->terminate();
}

TEST_F(CommandSession, TheViewerEndsDuringTheSessionAndTheHostStaysSane) {
    const std::uint64_t session_id = connect();
    ASSERT_NE(session_id, 0u);
    expect_video();
    viewer_->terminate();
    EXPECT_TRUE(eventually([&] { return host_->ok("host_status")["session"].is_null(); }));
    auto state = host_->ok("host_status");
    EXPECT_EQ(state["running"], true) << state;
    // Sharing is still on while the program ends: its exit stops it.
    host_->exit();
}

// Connecting by device number, set up only through Settings: with internet access on but no server
// entered, a build without a server of its own says that one is needed and tries nothing; once the
// server's address and key are entered on both sides, sharing registers and the viewer reaches the
// host by its number.
TEST_F(CommandSession, ByDeviceNumberOnceBothSidesEnterTheServerInSettings) {
    const std::string number = host_->ok("device_info")["device_id"];
    ASSERT_EQ(number.size(), 9u) << number;

    auto saved = viewer_->ok("settings_set", {{"payload", {{"internet_enabled", true}}}});
    ASSERT_TRUE(saved.is_object());
    if (saved["settings"]["internet_configured"] == false) {
        const json state = viewer_->ok("internet_status");
        EXPECT_EQ(state["state"], "off") << state;
        EXPECT_EQ(state["reason"], "not_configured") << state;
        auto refused = viewer_->call("viewer_connect", {{"target", number}, {"pinCode", "246810"}, {"acceptFingerprint", nullptr}});
        EXPECT_EQ(refused.status, 400) << refused.body;
        const json error = json::parse(refused.body, nullptr, false);
        EXPECT_EQ(error["kind"], "rv_not_configured") << error;
        EXPECT_NE(error["message"].get<std::string>().find("Ayarlar'da bir bağlantı sunucusunun adresini ve parmak izini"),
                  std::string::npos)
            << error;
        // Sharing with internet access on and no server: only the local network, nothing retried.
        host_->ok("settings_set", {{"payload", {{"internet_enabled", true}}}});
        const json host_state = host_->ok("internet_status");
        EXPECT_EQ(host_state["reason"], "not_configured") << host_state;
    }

    RendezvousProgram rv;
    ASSERT_TRUE(rv.ready()) << rv.logs();
    const json server = {{"internet_enabled", true}, {"rendezvous_server", rv.address}, {"rendezvous_fingerprint", rv.fingerprint}};
    auto host_saved = host_->ok("settings_set", {{"payload", server}});
    ASSERT_TRUE(host_saved.is_object());
    EXPECT_EQ(host_saved["settings"]["internet_configured"], true) << host_saved;
    EXPECT_EQ(host_saved["settings"]["rendezvous_server"], rv.address) << host_saved;
    // Sharing goes on with the new server (started again when the change stopped it).
    if (host_->ok("host_status")["running"] != true) {
        auto restarted = host_->call("host_start", {{"port", nullptr}});
        EXPECT_EQ(restarted.status, 200) << restarted.body << restarted.error;
    }
    EXPECT_TRUE(eventually([&] { return host_->ok("host_status")["running"] == true; }));
    json registered;
    EXPECT_TRUE(eventually(
        [&] {
            registered = host_->ok("internet_status");
            return registered["state"] == "registered";
        },
        60s))
        << registered << "\n" << host_->logs() << "\n" << rv.logs();
    ASSERT_TRUE(registered["public_addr"].is_string()) << registered;
    EXPECT_TRUE(registered["public_addr"].get<std::string>().rfind("127.0.0.1:", 0) == 0) << registered;

    ASSERT_TRUE(viewer_->ok("settings_set", {{"payload", server}}).is_object());
    const std::uint64_t session_id = connect(number);
    ASSERT_NE(session_id, 0u) << viewer_->logs() << "\n" << rv.logs();
    expect_video();
    EXPECT_EQ(viewer_->ok("viewer_disconnect"), true);
    expect_viewer_closed(session_id);
    viewer_->exit();
    host_->exit();
}

}  // namespace
