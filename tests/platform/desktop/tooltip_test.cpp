#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/desktop/desktop_shell.hpp"
#include "testing/gtk_ticks.hpp"
#include "testing/x_required.hpp"
#include "testing/x_session.hpp"

namespace {

using namespace ryn::desktop;
using Clock = std::chrono::steady_clock;

// A tooltip window of this process on screen.
bool tooltip_shown() {
    GList* all = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* w = static_cast<GtkWidget*>(l->data);
        if (gtk_window_get_type_hint(GTK_WINDOW(w)) == GDK_WINDOW_TYPE_HINT_TOOLTIP && gtk_widget_get_mapped(w)) shown = true;
    }
    g_list_free(all);
    return shown;
}

// A button with a tooltip that goes away when clicked, as the approve button of a consent request
// does with its dialog: once it is gone, its tooltip must not stay on the screen while the pointer
// rests where the button was.
TEST(Tooltip, ATooltipGoesWithTheElementThatWasClickedAwayUnderXvfb) {
    RYN_REQUIRE_X(ryn::testing::program_exists("xdotool"), "xdotool missing");
    ryn::testing::XSession x(true, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    ::setenv("DISPLAY", x.display().c_str(), 1);
    std::string error;
    auto shell = make_gtk_desktop_shell("ipucu", error);
    ASSERT_TRUE(shell) << error;
    DesktopShell* s = shell.get();
    bool ready = false;
    bool clicked = false;
    shell->set_command_handler([&](const std::string& name, const std::string&, CommandAnswer answer) {
        answer(CommandResponse{true, "null", false});
        if (name == "hazir") ready = true;
        if (name == "tiklandi") clicked = true;
    });
    shell->load_page(R"(<!doctype html><html><body style="margin:0">
<button id="b" disabled title="Fareyle tıklayın." style="position:fixed;left:100px;top:100px;width:240px;height:80px">Onayla</button>
<script>
document.getElementById("b").addEventListener("click", () => {
  // The dialog closes only once the native side has answered, as the consent dialog does.
  ryn.invoke("tiklandi").then(() => setTimeout(() => document.getElementById("b").remove(), 50));
});
setTimeout(() => ryn.invoke("hazir"), 500);
// Armed a moment after it shows, as the approve button is.
setTimeout(() => { document.getElementById("b").disabled = false; }, 1500);
</script></body></html>)");
    auto* window = static_cast<GtkWidget*>(s->native_main_window());

    bool shown_before = false;
    bool shown_after = false;
    int step = 0;
    Clock::time_point since = Clock::now();
    std::function<bool()> tick = [&] {
        const auto waited = Clock::now() - since;
        auto next = [&] {
            ++step;
            since = Clock::now();
        };
        switch (step) {
            case 0: {
                if (!ready) return true;
                int ox = 0, oy = 0;
                gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
                const std::string move = "xdotool mousemove " + std::to_string(ox + 220) + " " + std::to_string(oy + 140);
                EXPECT_EQ(std::system(move.c_str()), 0);
                next();
                return true;
            }
            case 1:  // the pointer rests on the button: its tooltip comes, and the button is armed
                if ((!tooltip_shown() || waited < std::chrono::milliseconds(1500)) && waited < std::chrono::seconds(5)) return true;
                shown_before = tooltip_shown();
                EXPECT_EQ(std::system("xdotool click 1"), 0);
                next();
                return true;
            case 2:  // clicked; the button goes once the answer is in
                if (!clicked && waited < std::chrono::seconds(5)) return true;
                if (waited < std::chrono::milliseconds(1500)) return true;
                shown_after = tooltip_shown();
                s->quit(0);
                return false;
        }
        return false;
    };
    ASSERT_EQ(ryn::testing::run_ticking(*shell, tick, 100, 60), 0) << "stopped at step " << step;
    ASSERT_TRUE(shown_before) << "the tooltip never came";
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(shown_after) << "the tooltip stayed after its button was gone";
    shell.reset();
}

}  // namespace
