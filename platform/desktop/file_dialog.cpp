/*
 * Shows a modal GTK file chooser and copies the chosen paths into the outcome, blocking the caller
 * until the user answers.
 */
#include "platform/desktop/file_dialog.hpp"

#include <gtk/gtk.h>

namespace ryn::platform::desktop {

OpenFilesOutcome run_open_files_dialog(void* owner, const std::string& title) {
    OpenFilesOutcome out;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), owner != nullptr ? GTK_WINDOW(owner) : nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Vazgeç", GTK_RESPONSE_CANCEL,
                                                    "_Aç", GTK_RESPONSE_ACCEPT, nullptr);
    if (dialog == nullptr) {
        out.failed = true;
        out.error = "pencere oluşturulamadı";
        return out;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    // Local files only, since the results are read as file names, not addresses.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Tüm dosyalar");
    gtk_file_filter_add_pattern(filter, "*");
    gtk_file_chooser_add_filter(chooser, filter);
    // gtk_dialog_run turns the main loop itself, so other loop events can run before it returns.
    // Any other answer leaves paths empty and failed false.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        // The caller owns the list and its strings: each string is freed once copied, then the
        // list.
        for (GSList* it = files; it != nullptr; it = it->next) {
            out.paths.emplace_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
    }
    gtk_widget_destroy(dialog);
    return out;
}

}  // namespace ryn::platform::desktop
