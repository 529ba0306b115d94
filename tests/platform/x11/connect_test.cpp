#include "platform/x11/connect.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/x11/x_required.hpp"
#include "testing/x11/x_session.hpp"

namespace ryn::platform::x11 {
namespace {

// One round trip on `c`; false when the connection is broken.
bool answers(xcb_connection_t* c) {
    if (xcb_connection_has_error(c)) return false;
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(reply);
    return reply != nullptr && !xcb_connection_has_error(c);
}

// A server that resets when its last client leaves (the X server's default) closes a connection
// that arrives while it resets. A program that is the server's only client and reconnects at once
// meets that moment often; every such connection must still work.
TEST(XConnect, ConnectionJustAfterTheLastClientLeftIsServed) {
    ryn::testing::XSession x(false, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb");
    for (int round = 0; round < 20; ++round) {
        int screen = -1;
        xcb_connection_t* c = connect(x.display(), &screen);
        EXPECT_TRUE(answers(c)) << "round " << round << ": connection error " << xcb_connection_has_error(c);
        EXPECT_EQ(screen, 0);
        xcb_disconnect(c);  // the server's only client leaves: the server resets
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(XConnect, MissingDisplayStaysAFailedConnection) {
    xcb_connection_t* c = connect(":99999", nullptr, {.attempts = 3, .first_pause_ms = 1, .longest_pause_ms = 2});
    ASSERT_NE(c, nullptr);
    EXPECT_NE(xcb_connection_has_error(c), 0);
    xcb_disconnect(c);
}

}  // namespace
}  // namespace ryn::platform::x11
