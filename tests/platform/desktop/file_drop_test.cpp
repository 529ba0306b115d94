#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop_shell.hpp"
#include "testing/x11/x_required.hpp"
#include "testing/x11/x_session.hpp"

namespace {

using namespace ryn::platform::desktop;

bool have_xdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

void xdotool(const std::string& args) {
    const std::string command = "xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The centre of a widget in root coordinates.
std::pair<int, int> centre_of(GtkWidget* widget) {
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return {ox + a.x + a.width / 2, oy + a.y + a.height / 2};
}

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///tmp/ryn%20b%C4%B1rak/rapor%20%C5%9F.pdf", "https://example.invalid/belge", "file:///tmp/ikinci.bin",
                           nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// Files dragged from another window onto the main window, as a file manager's drag arrives (real
// X pointer events, the GTK drag protocol): the page hears "ryn://drag-drop" with the local paths
// of the dropped files (web addresses left out) and where the drop landed in the view.
TEST(FileDrop, DroppedFilesReachThePageAsLocalPathsUnderXvfb) {
    RYN_REQUIRE_X(have_xdotool(), "xdotool missing");
    ryn::testing::XSession x(false, false);
    RYN_REQUIRE_X(x.ok(), "Xvfb did not start");
    ::setenv("DISPLAY", x.display().c_str(), 1);
    std::string error;
    auto shell = make_gtk_desktop_shell("bırakma", error);
    ASSERT_TRUE(shell) << error;
    DesktopShell* s = shell.get();

    // The drag source: a window beside the main one offering two files and a web address.
    GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(source_window), 1120, 0);
    GtkWidget* source = gtk_button_new_with_label("dosyalar");
    gtk_widget_set_size_request(source, 150, 300);
    gtk_container_add(GTK_CONTAINER(source_window), source);
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(source, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(source, "drag-data-get", G_CALLBACK(&offer_files), nullptr);
    gtk_widget_show_all(source_window);

    std::string dropped;
    std::vector<std::function<void()>> steps;
    std::size_t next_step = 0;
    guint stepper = 0;
    shell->set_command_handler([&](const std::string& name, const std::string& args, CommandAnswer answer) {
        answer(CommandResponse{true, "", false});
        if (name == "hazir") {
            auto* window = static_cast<GtkWidget*>(s->native_main_window());
            // Plain variables, not structured bindings: the steps below capture them by value.
            int sx, sy, vx, vy;
            std::tie(sx, sy) = centre_of(source);
            std::tie(vx, vy) = centre_of(window);
            steps.push_back([sx, sy] { xdotool("mousemove " + std::to_string(sx) + " " + std::to_string(sy)); });
            steps.push_back([] { xdotool("mousedown 1"); });
            // The drag starts once the pointer has moved past GTK's threshold with the button held.
            for (int i = 1; i <= 20; ++i) {
                const int px = sx + (vx - sx) * i / 20;
                steps.push_back([px, sy] { xdotool("mousemove " + std::to_string(px) + " " + std::to_string(sy)); });
            }
            steps.push_back([vx, vy] { xdotool("mousemove " + std::to_string(vx) + " " + std::to_string(vy)); });
            // A drag source sends the next position only once the target has answered the last one:
            // small moves at the target let the last answered position be the target's. A loaded
            // machine's target answers late (half a second was seen), so they go on for 2.4 s.
            for (int i = 0; i < 40; ++i) {
                const int d = 3 + i % 2;
                steps.push_back([vx, vy, d] { xdotool("mousemove " + std::to_string(vx + d) + " " + std::to_string(vy + d)); });
            }
            steps.push_back([vx, vy] { xdotool("mousemove " + std::to_string(vx + 3) + " " + std::to_string(vy + 3)); });
            steps.push_back([] { xdotool("mouseup 1"); });
            stepper = g_timeout_add_full(
                G_PRIORITY_DEFAULT, 60,
                [](gpointer p) -> gboolean {
                    auto* step = static_cast<std::function<bool()>*>(p);
                    return (*step)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                },
                new std::function<bool()>([&steps, &next_step, &stepper, &dropped] {
                    if (!dropped.empty()) {
                        stepper = 0;
                        return false;
                    }
                    // On a slow machine a drag can miss its start; after a pause it is tried again.
                    if (next_step >= steps.size() + 100) next_step = 0;
                    if (next_step < steps.size()) steps[next_step]();
                    ++next_step;
                    return true;
                }),
                [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
        } else if (name == "birakildi") {
            dropped = args;
            s->quit(0);
        }
    });
    shell->load_page(R"(<!doctype html><html><body style="margin:0;height:100vh"><script>
addEventListener("dragover", (e) => e.preventDefault());
addEventListener("drop", (e) => e.preventDefault());
ryn.listen("ryn://drag-drop", (d) => ryn.invoke("birakildi", d));
setTimeout(() => ryn.invoke("hazir"), 800);
</script></body></html>)");
    const guint deadline = g_timeout_add_seconds(150, [](gpointer p) -> gboolean {
        static_cast<DesktopShell*>(p)->quit(2);
        return G_SOURCE_CONTINUE;
    }, s);
    EXPECT_EQ(shell->run(), 0) << "the drop did not reach the page";
    if (stepper != 0) g_source_remove(stepper);
    g_source_remove(deadline);
    gtk_widget_destroy(source_window);

    ASSERT_FALSE(dropped.empty());
    const auto d = nlohmann::json::parse(dropped);
    EXPECT_EQ(d["paths"], nlohmann::json::parse(R"(["/tmp/ryn bırak/rapor ş.pdf", "/tmp/ikinci.bin"])")) << dropped;
    // The drop lands where the source last had its position answered: the view's centre or up to
    // 4 pixels past it, as the pointer moved (the window fills the view; its default size is
    // 1100×720). Window-relative, so the window's place on the screen is not in it.
    auto* window = static_cast<GtkWidget*>(s->native_main_window());
    const int w = gtk_widget_get_allocated_width(window);
    const int h = gtk_widget_get_allocated_height(window);
    EXPECT_NEAR(d["x"].get<int>(), w / 2 + 2, 3) << dropped;
    EXPECT_NEAR(d["y"].get<int>(), h / 2 + 2, 3) << dropped;
    shell.reset();
}

}  // namespace
