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

#include "testing/host/h264_decoder.hpp"
#include "testing/process/line_process.hpp"
#include "testing/x11/x_required.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ryn::testing::Process;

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

// A viewer still counting frames (far more than it will ever get) notices that the host ended
// the session and ends its run instead of waiting out its video deadline.
TEST(TwoProcessSession, AViewerWaitingForFramesEndsWhenTheHostEndsTheSession) {
    Process host({RYN_E2E_HOST, "--seed", "7"});
    auto port = host_port(host);
    Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--frames", "100000000"});
    ASSERT_TRUE(viewer.until("connected "));
    ASSERT_TRUE(host.until("session_started"));
    host.write_line("stop");
    // Well inside the viewer's two-minute video deadline.
    ASSERT_TRUE(viewer.until("done", 30s));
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
    auto x = ryn::testing::Xvfb::start(800, 600, &why);
    RYN_REQUIRE_X(x != nullptr, why);
    Process host({RYN_E2E_HOST, "--seed", "9", "--monitor"}, {"DISPLAY=" + x->display()});
    auto port = host_port(host);
    // The X screen does not change, so the capture sends its first picture and little after it:
    // the viewer waits for that one, decoded to the screen's size.
    Process viewer({RYN_E2E_VIEWER, "--target", "127.0.0.1:" + port, "--frames", "1", "--viewer-closes"});
    auto video = viewer.until("video ");
    ASSERT_TRUE(video) << (viewer.lines.empty() ? "" : viewer.lines.back());
    EXPECT_NE(video->find("first_key 1"), std::string::npos) << *video;
    EXPECT_NE(video->find("errors 0"), std::string::npos) << *video;
    EXPECT_NE(video->find("size 800x600"), std::string::npos) << *video;
    ASSERT_TRUE(host.until("input move "));
    Pointer p;
    // The X server may be slow to take the moved pointer on a loaded machine: ask until it shows.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        p = query_pointer(x->display());
        if ((p.x == 199 && p.y == 299) || std::chrono::steady_clock::now() >= deadline) break;
        usleep(20'000);
    }
    EXPECT_EQ(p.x, 199);  // 0.25 of 800 pixels (0..799)
    EXPECT_EQ(p.y, 299);  // 0.5 of 600 pixels (0..599)
    ASSERT_TRUE(viewer.until("done"));
    host.close_stdin();
}

}  // namespace
