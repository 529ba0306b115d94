#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/desktop/desktop_shell.hpp"
#include "testing/x11/gtk_ticks.hpp"
#include "testing/x11/x_required.hpp"
#include "testing/x11/x_session.hpp"

namespace {

using namespace ryn::platform::desktop;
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
// does with its dialog. A hand's click moves the pointer by a pixel or so while the button is down;
// once the button is gone, its tooltip must not stay on the screen while the pointer rests where
// the button was. Tooltips still come afterwards, once the pointer moves to another element.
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
    bool armed = false;
    bool clicked = false;
    shell->set_command_handler([&](const std::string& name, const std::string&, CommandAnswer answer) {
        answer(CommandResponse{true, "null", false});
        if (name == "hazir") ready = true;
        if (name == "kuruldu") armed = true;
        if (name == "tiklandi") clicked = true;
    });
    shell->load_page(R"(<!doctype html><html><body style="margin:0">
<div id="d" style="position:fixed;left:60px;top:60px;width:360px;height:200px;background:#eee">
<button id="b" disabled title="Fareyle tıklayın." style="position:absolute;left:40px;top:40px;width:240px;height:80px">Onayla</button>
</div>
<div title="Başka bir öğe." style="position:fixed;left:600px;top:100px;width:200px;height:100px;background:#ccc">öğe</div>
<script>
const b = document.getElementById("b");
b.addEventListener("click", () => {
  // The dialog closes at once, as the consent dialog does on approval.
  document.getElementById("d").remove();
  ryn.invoke("tiklandi");
});
setTimeout(() => ryn.invoke("hazir"), 500);
// Armed a moment after it shows, as the approve button is.
setTimeout(() => { b.disabled = false; ryn.invoke("kuruldu"); }, 1500);
</script></body></html>)");
    auto* window = static_cast<GtkWidget*>(s->native_main_window());
    Clock::time_point last_move = Clock::now();
    auto move_to = [&](int x_in_window, int y_in_window) {
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
        const std::string move =
            "xdotool mousemove " + std::to_string(ox + x_in_window) + " " + std::to_string(oy + y_in_window);
        EXPECT_EQ(std::system(move.c_str()), 0);
        last_move = Clock::now();
    };
    // A resting hand still trembles now and then. After one jump of the pointer the toolkit may
    // still hold the area of the previous element's tooltip when the view's answer for the new
    // element arrives; it finds the pointer outside that area and drops the pending tooltip until
    // the pointer moves again. A hand's pointer always moves again, so this one does too while it
    // waits for a tooltip.
    int tremble = 1;
    auto tremble_while_waiting = [&] {
        if (tooltip_shown() || Clock::now() - last_move < std::chrono::seconds(1)) return;
        const std::string move = "xdotool mousemove_relative -- " + std::to_string(tremble) + " 0";
        EXPECT_EQ(std::system(move.c_str()), 0);
        tremble = -tremble;
        last_move = Clock::now();
    };

    // How long something that must come may take: a loaded machine starves the web process, which
    // answers for the element under the pointer, for seconds at a time.
    constexpr auto coming = std::chrono::seconds(20);
    bool shown_before = false;
    bool shown_after = false;
    bool shown_elsewhere = false;
    int step = 0;
    Clock::time_point since = Clock::now();
    std::function<bool()> tick = [&] {
        const auto waited = Clock::now() - since;
        auto next = [&] {
            ++step;
            since = Clock::now();
        };
        switch (step) {
            case 0:
                if (!ready) return true;
                move_to(220, 140);
                next();
                return true;
            case 1:  // the pointer rests on the button: its tooltip comes, and the button is armed
                tremble_while_waiting();
                if ((!tooltip_shown() || !armed) && waited < coming) return true;
                shown_before = tooltip_shown();
                EXPECT_EQ(std::system("xdotool mousedown 1"), 0);
                next();
                return true;
            case 2:  // the hand moves a little while the button is down
                if (waited < std::chrono::milliseconds(200)) return true;
                EXPECT_EQ(std::system("xdotool mousemove_relative 1 0"), 0);
                next();
                return true;
            case 3:
                if (waited < std::chrono::milliseconds(300)) return true;
                EXPECT_EQ(std::system("xdotool mouseup 1"), 0);
                next();
                return true;
            case 4:  // clicked: the button is gone, the pointer rests where it was
                if (!clicked && waited < coming) return true;
                if (waited < std::chrono::milliseconds(1500)) return true;
                shown_after = tooltip_shown();
                move_to(700, 150);
                next();
                return true;
            case 5:  // another element's tooltip comes as usual
                tremble_while_waiting();
                if (!tooltip_shown() && waited < coming) return true;
                shown_elsewhere = tooltip_shown();
                s->quit(0);
                return false;
        }
        return false;
    };
    ASSERT_EQ(ryn::testing::run_ticking(*shell, tick, 100, 90), 0) << "stopped at step " << step;
    ASSERT_TRUE(armed) << "the button was never armed";
    ASSERT_TRUE(shown_before) << "the tooltip never came";
    ASSERT_TRUE(clicked) << "the click never reached the button";
    EXPECT_FALSE(shown_after) << "the tooltip stayed after its button was gone";
    EXPECT_TRUE(shown_elsewhere) << "no tooltip came after the click";
    shell.reset();
}

}  // namespace
