/*
 * Starts GTK on demand with an empty argument list, so the box can be shown before any other
 * toolkit setup.
 */
#include "platform/desktop/message_box.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace ryn::platform::desktop {

void show_error_box(const std::string& caption, const std::string& message) {
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), message.c_str());
        std::fflush(stderr);
        return;
    }
    // The text is an argument to "%s", so a percent sign in it stays literal.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The loop below handles events still queued, so the box can leave the screen before this
    // returns.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace ryn::platform::desktop
