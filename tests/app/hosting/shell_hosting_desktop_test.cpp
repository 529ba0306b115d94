/*
 * Checks the adapter that passes hosting's output on to the desktop shell, using a fake shell that
 * records what it receives. One test sends two events and a tooltip through and reads them back;
 * the other makes a consent request for each mix of known device and prior visibility and compares
 * the recorded calls.
 */
#include <gtest/gtest.h>

#include "app/hosting/hosting.hpp"
#include "testing/x11/fake_desktop_shell.hpp"

namespace ryn::app::hosting {
namespace {

TEST(ShellHostingDesktop, EventsAndTooltipReachTheWindowInOrder) {
    ryn::testing::FakeDesktopShell shell;
    auto desktop = make_shell_hosting_desktop(shell);
    desktop->emit("ryn://host-state", "{\"running\":true}");
    desktop->emit("ryn://consent-request", "{}");
    desktop->set_tray_tooltip("T-VANO — paylaşım açık");
    ASSERT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(shell.events[0], (std::pair<std::string, std::string>{"ryn://host-state", "{\"running\":true}"}));
    EXPECT_EQ(shell.events[1].first, "ryn://consent-request");
    EXPECT_EQ(shell.tray_tooltip, "T-VANO — paylaşım açık");
}

TEST(ShellHostingDesktop, AKnownDeviceBringsTheWindowUpAnUnknownOneOnlyShowsIt) {
    struct Case {
        const char* name;
        bool known;
        bool visible_before;
        int shows, reveals;
    };
    // The device alone decides between show and reveal: an unknown device gives 0 shows and 1
    // reveal even if the window was already visible.
    const Case cases[] = {
        {"known device, window hidden or minimised", true, false, 1, 0},
        {"known device, window visible", true, true, 1, 0},
        {"unknown device, window hidden", false, false, 0, 1},
        {"unknown device, window visible", false, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new shell per case keeps the counts from adding up across cases.
        ryn::testing::FakeDesktopShell shell;
        shell.visible = c.visible_before;
        auto desktop = make_shell_hosting_desktop(shell);
        desktop->bring_forward_for_consent(c.known);
        EXPECT_EQ(shell.show_calls, c.shows);
        EXPECT_EQ(shell.reveal_calls, c.reveals);
        EXPECT_EQ(shell.attention_requests, 1);
        EXPECT_TRUE(shell.visible);
    }
}

}  // namespace
}  // namespace ryn::app::hosting
