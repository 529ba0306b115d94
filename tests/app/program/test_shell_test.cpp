// The loopback test shell: the program's own command surface over HTTP on 127.0.0.1, refused
// without the run's token, from another origin or for another host name; events as a stream.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/process/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update/http_client.hpp"
#include "testing/x11/ubsan_suppressed.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ryn::testing::http_request;

struct Shell {
    ryn::testing::TempDir dir;
    std::unique_ptr<ryn::testing::Child> child;
    std::string url, origin, token;

    Shell() {
        std::map<std::string, std::string> env = {
            {"HOME", dir.path().string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"XDG_RUNTIME_DIR", dir.path().string()},
            {"LSAN_OPTIONS", std::string("suppressions=") + RYN_LSAN_SUPPRESSIONS},
            {"UBSAN_OPTIONS", ryn::testing::ubsan_options_with(RYN_UBSAN_SUPPRESSIONS)},
        };
        child = std::make_unique<ryn::testing::Child>(
            RYN_TEST_SHELL_BIN, std::vector<std::string>{}, env,
            std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
        auto line = child->read_line("RYN_TEST_SHELL ", std::chrono::seconds(60));
        if (!line) return;
        url = *line;
        origin = url.substr(0, url.find('/', std::string("http://").size()));
        token = url.substr(url.find("token=") + 6);
    }
    ryn::testing::HttpReply invoke(const std::string& name, const std::string& args,
                                   std::vector<std::string> headers = {}) const {
        headers.push_back("Content-Type: application/json");
        return http_request("POST", origin + "/invoke/" + name, args, headers);
    }
    std::string auth() const { return "X-Ryn-Token: " + token; }
};

TEST(TestShell, AnswersWithTheTokenAndRefusesOtherwise) {
    Shell s;
    ASSERT_FALSE(s.url.empty()) << "no address line";
    ASSERT_EQ(s.origin.rfind("http://127.0.0.1:", 0), 0u) << s.url;
    ASSERT_GE(s.token.size(), 32u);

    // With the token: the device's own information.
    auto r = s.invoke("device_info", "{}", {s.auth()});
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    auto info = json::parse(r.body);
    EXPECT_EQ(info["version"], "1.4.0");
    EXPECT_EQ(info["device_id"].get<std::string>().size(), 9u);

    // Without it, with a wrong one, from another origin or for another host name: refused, and
    // nothing of the answer leaks.
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        long status;
    };
    const std::string port = s.origin.substr(s.origin.rfind(':') + 1);
    const std::vector<Case> refused = {
        {"no token", {}, 401},
        {"wrong token", {"X-Ryn-Token: " + std::string(s.token.size(), '0')}, 401},
        {"short token", {"X-Ryn-Token: " + s.token.substr(1)}, 401},
        {"token in the query of a command", {}, 401},
        {"other origin", {s.auth(), "Origin: http://example.invalid"}, 403},
        {"other port", {s.auth(), "Origin: http://127.0.0.1:1"}, 403},
        {"localhost origin", {s.auth(), "Origin: http://localhost:" + port}, 403},
        {"other host name", {s.auth(), "Host: example.invalid:" + port}, 403},
        {"cross-site fetch", {s.auth(), "Sec-Fetch-Site: cross-site"}, 403},
    };
    for (const auto& c : refused) {
        auto reply = std::string(c.what) == "token in the query of a command"
                         ? http_request("POST", s.origin + "/invoke/device_info?token=" + s.token, "{}", {})
                         : s.invoke("device_info", "{}", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body.find("device_id"), std::string::npos) << c.what;
    }
    // The same origin is accepted.
    EXPECT_EQ(s.invoke("device_info", "{}", {s.auth(), "Origin: " + s.origin}).status, 200);

    // The page: the token in its address sets the cookie that the page's own requests carry.
    auto page = http_request("GET", s.url, "", {});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/ryn-bridge.js\"></script>"), std::string::npos) << page.body;
    EXPECT_TRUE(page.has_header("Set-Cookie: ryn_token=" + s.token + "; Path=/; HttpOnly; SameSite=Strict"));
    EXPECT_TRUE(page.has_header("Content-Security-Policy: default-src 'self'; script-src 'self';"));
    EXPECT_EQ(http_request("GET", s.origin + "/", "", {}).status, 401);
    EXPECT_EQ(s.invoke("device_info", "{}", {"Cookie: ryn_token=" + s.token}).status, 200);
    auto bridge = http_request("GET", s.origin + "/ryn-bridge.js", "", {"Cookie: ryn_token=" + s.token});
    EXPECT_EQ(bridge.status, 200);
    EXPECT_NE(bridge.body.find("new EventSource(\"/events\")"), std::string::npos);
    EXPECT_EQ(http_request("GET", s.origin + "/../etc/passwd", "", {s.auth()}).status, 404);

    // Refusals of the command surface: unknown name, argument error, error record.
    r = s.invoke("Device_info", "{}", {s.auth()});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body), "komut bulunamadı: Device_info");
    r = s.invoke("consent_respond", R"({"requestId": 5})", {s.auth()});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body).is_string()) << r.body;
    EXPECT_NE(r.body.find("approve"), std::string::npos);
    r = s.invoke("known_host_remove", R"({"fingerprintHex": "xyz"})", {s.auth()});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"kind":"invalid","message":"Cihazın kimlik bilgisi geçersiz."})"));

    // A binary answer: the video poll without a session is empty.
    r = s.invoke("viewer_poll_video", "{}", {s.auth()});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/octet-stream");
    EXPECT_EQ(r.body.size(), 0u);

    // Events: a settings save is announced on the stream.
    std::string stream = ryn::testing::read_event_stream_until(
        s.origin + "/events", {s.auth()}, "ryn://settings-changed\",\"payload\":{", std::chrono::seconds(30), [&] {
            std::thread([&s] {
                auto saved = s.invoke("settings_set", R"({"payload": {"viewer_name": "Deneme"}})", {s.auth()});
                EXPECT_EQ(saved.status, 200) << saved.body;
            }).join();
        });
    const auto data = stream.find("data: {\"event\":\"ryn://settings-changed\",\"payload\":{");
    ASSERT_NE(data, std::string::npos) << stream;
    EXPECT_EQ(http_request("GET", s.origin + "/events", "", {}).status, 401);
    // A page's event source may carry the token in its address instead.
    EXPECT_EQ(ryn::testing::read_event_stream_until(s.origin + "/events?token=" + s.token, {}, ": ok\n\n",
                                                    std::chrono::seconds(30)),
              ": ok\n\n");

    // app_exit ends the program with exit code 0.
    r = s.invoke("app_exit", "{}", {s.auth()});
    EXPECT_EQ(r.status, 200);
    auto end = s.child->wait(std::chrono::seconds(30));
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

// A raw connection to the shell's port (receives give up after `wait`).
struct Raw {
    Raw(int port, std::chrono::milliseconds wait) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() { ::close(fd); }
    bool send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // What arrives until the shell closes or the wait runs out; `closed` tells which.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            closed = n == 0 || errno == ECONNRESET;
            return out;
        }
    }
    int fd;
    bool connected = false;
    bool closed = false;
};

// A stranger gets nothing in: a request without the token is refused on its header, before the
// shell takes in the body it announces; an endless header ends the connection; connections past
// the shell's bound are closed at once.
TEST(TestShell, StrangersAreRefusedOnTheirHeaderAndConnectionsAreBounded) {
    Shell s;
    ASSERT_FALSE(s.url.empty()) << "no address line";
    const int port = std::stoi(s.origin.substr(s.origin.rfind(':') + 1));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    {
        // 16 MiB announced, none sent: the refusal comes at once.
        Raw r(port, std::chrono::seconds(10));
        ASSERT_TRUE(r.connected);
        ASSERT_TRUE(r.send("POST /invoke/device_info HTTP/1.1\r\n" + host + "Content-Length: 16777216\r\n\r\n"));
        EXPECT_EQ(r.read_all().rfind("HTTP/1.1 401", 0), 0u);
    }
    {
        // A header that never ends: cut off at the header bound.
        Raw r(port, std::chrono::seconds(10));
        ASSERT_TRUE(r.connected);
        ASSERT_TRUE(r.send("GET / HTTP/1.1\r\n" + host));
        const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
        for (int i = 0; i < 200 && r.send(filler); ++i) {
        }
        (void)r.read_all();
        EXPECT_TRUE(r.closed);
    }
    {
        // Many idle connections: the ones past the bound are closed unread, and once they are
        // gone the shell answers again.
        std::vector<std::unique_ptr<Raw>> idle;
        for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Raw>(port, std::chrono::milliseconds(500)));
        int closed = 0;
        for (auto& r : idle) {
            (void)r->read_all();
            if (r->closed) ++closed;
        }
        EXPECT_GE(closed, 16);
        idle.clear();
        long status = 0;
        for (int i = 0; i < 100 && status != 200; ++i) {
            status = s.invoke("device_info", "{}", {s.auth()}).status;
            if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(s.invoke("app_exit", "{}", {s.auth()}).status, 200);
    EXPECT_EQ(s.child->wait(std::chrono::seconds(30)).exit_code, 0);
}

}  // namespace
