#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/drop_tracker.hpp"
#include "platform/desktop/file_dialog.hpp"
#include "platform/desktop/page_bridge_script.hpp"
#include "platform/desktop/page_files.hpp"

namespace ryn::platform::desktop {

namespace {

constexpr std::size_t kMaxCommandBody = 16u << 20;
constexpr std::string_view kInvokePrefix = "/invoke/";

constexpr const char* kPageBase = "ryn://app/";
// The icon the package installs into the hicolor theme (window, tray and menu entry).
constexpr const char* kIconName = "t-vano";

constexpr int kSmallestWidth = 800;
constexpr int kSmallestHeight = 600;
// How often a page whose process died is loaded again in one run of the program.
constexpr int kMostPageReloads = 5;
// Opening the display: how often, and the pause between two tries (about a second in all).
constexpr int kDisplayOpenTries = 10;
constexpr std::chrono::milliseconds kDisplayOpenPause{100};
constexpr std::string_view kShellLogTarget = "ryn_desktop";

// GtkStatusIcon is the tray icon whose click signals we need; GTK 3 marks it deprecated.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class GtkDesktopShell final : public DesktopShell {
public:
    explicit GtkDesktopShell(const std::string& title) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        // The installed package puts our icon into the icon theme; without it the desktop's default shows.
        gtk_window_set_default_icon_name(kIconName);
        gtk_window_set_icon_name(GTK_WINDOW(window_), kIconName);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
        // The page's layouts (the remote view with its file panel beside the picture) are made to
        // hold down to this size.
        GdkGeometry smallest{};
        smallest.min_width = kSmallestWidth;
        smallest.min_height = kSmallestHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &smallest, GDK_HINT_MIN_SIZE);
        gtk_widget_set_name(window_, "main");
        // A context of our own: the "ryn" scheme serves the page, its files and its commands.
        context_ = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context_, "ryn", &GtkDesktopShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, "ryn");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ryn");
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* bridge = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
        const bool probed = add_page_probe(content);
        web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, nullptr));
        g_object_unref(content);
        if (probed) {
            webkit_settings_set_enable_write_console_messages_to_stdout(
                webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web_view_)), TRUE);
        }
        g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkDesktopShell::on_decide_policy), this);
        g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(&GtkDesktopShell::on_page_process_ended), this);
        watch_file_drops();
        quiet_tooltips_while_clicking();
        gtk_container_add(GTK_CONTAINER(window_), web_view_);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopShell::on_delete), this);
        // The attention request ends once the user has come to the window.
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                             return FALSE;
                         }),
                         nullptr);
        gtk_widget_show_all(window_);
        // A logout's SIGTERM, or Ctrl+C in a terminal, ends the program as its own exit does: the
        // loop quits and the caller's exit sequence runs after it. GLib turns the signal into an
        // event of the loop, so nothing runs inside the signal handler itself.
        for (int sig : {SIGTERM, SIGINT}) {
            signal_sources_.push_back(g_unix_signal_add(sig, &GtkDesktopShell::on_termination_signal, this));
        }
    }

    ~GtkDesktopShell() override {
        for (guint id : signal_sources_) g_source_remove(id);
        for (auto [signal, hook] : drag_hooks_) g_signal_remove_emission_hook(signal, hook);
        if (leave_settle_ != 0) g_source_remove(leave_settle_);
        if (tray_ != nullptr) g_object_unref(tray_);
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        if (window_ != nullptr) gtk_widget_destroy(window_);
        for (WebKitURISchemeRequest* r : open_requests_) g_object_unref(r);
        if (context_ != nullptr) g_object_unref(context_);
    }

    // A measuring tool's script (the drawing benchmark's): with RYN_PAGE_PROBE naming a readable
    // file, its script runs in the page before the page's own, and the page's console messages go
    // to the program's output (WebKitGTK writes them to standard error), where the tool reads what
    // the script reports. Without it nothing changes. Only builds with the benchmarks have it: a
    // script in the page could use every command the page can, so the program people install
    // takes none from its environment.
    static bool add_page_probe([[maybe_unused]] WebKitUserContentManager* content) {
#ifndef RYN_PAGE_PROBE_HOOK
        return false;
#else
        const char* path = std::getenv("RYN_PAGE_PROBE");
        if (path == nullptr || *path == '\0') return false;
        gchar* text = nullptr;
        GError* error = nullptr;
        if (!g_file_get_contents(path, &text, nullptr, &error)) {
            g_printerr("RYN_PAGE_PROBE: %s\n", error != nullptr ? error->message : path);
            if (error != nullptr) g_error_free(error);
            return false;
        }
        WebKitUserScript* probe = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
        g_free(text);
        return true;
#endif
    }

    void set_callbacks(DesktopCallbacks callbacks) override { callbacks_ = std::move(callbacks); }

    void set_command_handler(CommandHandler handler) override { command_handler_ = std::move(handler); }

    void load_page(const std::string& html) override {
        page_html_ = html;
        files_ = nullptr;
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), kPageBase);
    }

    void load_front_end(PageFiles files) override {
        files_ = std::move(files);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), kPageBase);
    }

    void show_main_window() override {
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }

    void hide_main_window() override { gtk_widget_hide(window_); }

    bool main_window_visible() override { return gtk_widget_get_visible(window_); }

    void reveal_main_window() override {
        if (gtk_widget_get_visible(window_)) return;
        // Shown without taking the keyboard focus from the program the user is typing in.
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_widget_show(window_);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
    }

    // The urgency hint, and the window raised above the others at once, without the keyboard focus:
    // a request must be seen even behind another program's window, and typing meant for that
    // program must not land in it. A minimised window stays minimised.
    void request_attention() override {
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk == nullptr || !gtk_widget_get_visible(window_)) return;
        if ((gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
        gdk_window_raise(gdk);
    }

    bool build_tray(const std::string& tooltip, const std::vector<TrayMenuItem>& items, std::string& error) override {
        if (tray_ != nullptr) return true;
        menu_ = gtk_menu_new();
        for (const TrayMenuItem& item : items) {
            GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(mi), "ryn-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(&GtkDesktopShell::on_menu_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
        }
        gtk_widget_show_all(menu_);
        g_object_ref_sink(menu_);
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        const bool own_icon = theme != nullptr && gtk_icon_theme_has_icon(theme, kIconName);
        tray_ = gtk_status_icon_new_from_icon_name(own_icon ? kIconName : "video-display");
        if (tray_ == nullptr) {
            error = "simge oluşturulamadı";
            return false;
        }
        gtk_status_icon_set_title(tray_, "ana");
        gtk_status_icon_set_name(tray_, "ana");
        gtk_status_icon_set_tooltip_text(tray_, tooltip.c_str());
        g_signal_connect(tray_, "popup-menu", G_CALLBACK(&GtkDesktopShell::on_popup), this);
        g_signal_connect(tray_, "button-release-event", G_CALLBACK(&GtkDesktopShell::on_release), this);
        return true;
    }

    bool tray_available() override { return tray_ != nullptr && gtk_status_icon_is_embedded(tray_); }

    void set_tray_tooltip(const std::string& text) override {
        if (tray_ != nullptr) gtk_status_icon_set_tooltip_text(tray_, text.c_str());
    }

    void emit_event(const std::string& name, const std::string& payload_json) override {
        // The payload is JSON written by the program; the name is quoted as a JSON text too.
        gchar* quoted = g_strescape(name.c_str(), nullptr);
        std::string script = "window.dispatchEvent(new CustomEvent(\"" + std::string(quoted) +
                             "\", {detail: " + payload_json + "}));";
        g_free(quoted);
        run_script(script);
    }

    void post(std::function<void()> task) override {
        auto* boxed = new std::function<void()>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    int run() override {
        gtk_main();
        return exit_code_.load();
    }

    void quit(int exit_code) override {
        exit_code_ = exit_code;
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    void* native_main_window() override { return window_; }
    OpenFilesOutcome open_files_dialog(const std::string& title) override { return run_open_files_dialog(window_, title); }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
        static_cast<GtkDesktopShell*>(self_ptr)->handle_request(request);
    }

    // Everything of the page comes from "ryn://app/": its files by GET, its commands as POST on
    // "/invoke/<name>" with the JSON object of the arguments as the body.
    void handle_request(WebKitURISchemeRequest* request) {
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* method_c = webkit_uri_scheme_request_get_http_method(request);
        const std::string method = method_c != nullptr ? method_c : "GET";
        const char* path_c = webkit_uri_scheme_request_get_path(request);
        const std::string path = path_c != nullptr ? path_c : "/";
        if (uri.rfind(kPageBase, 0) != 0) {
            respond(request, 404, "text/plain; charset=utf-8", "", false);
            return;
        }
        if (method == "POST" && path.rfind(kInvokePrefix, 0) == 0) {
            handle_command(request, path.substr(kInvokePrefix.size()));
            return;
        }
        if (method != "GET") {
            respond(request, 405, "text/plain; charset=utf-8", "", false);
            return;
        }
        const auto file = page_file_path(path);
        if (!file) {
            respond(request, 404, "text/plain; charset=utf-8", "", false);
            return;
        }
        if (!files_) {
            if (*file == "index.html") {
                respond(request, 200, page_content_type(*file), page_html_, false);
            } else {
                respond(request, 404, "text/plain; charset=utf-8", "", false);
            }
            return;
        }
        auto bytes = files_(*file);
        if (!bytes) {
            respond(request, 404, "text/plain; charset=utf-8", "", false);
            return;
        }
        respond(request, 200, page_content_type(*file), std::move(*bytes), true);
    }

    void handle_command(WebKitURISchemeRequest* request, const std::string& name) {
        std::string body;
        if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
            char buf[16384];
            while (true) {
                gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
                if (n <= 0) break;
                body.append(buf, static_cast<std::size_t>(n));
                if (body.size() > kMaxCommandBody) break;
            }
            g_object_unref(in);
        }
        if (body.size() > kMaxCommandBody) {
            respond(request, 413, "text/plain; charset=utf-8", "", false);
            return;
        }
        if (body.empty()) body = "{}";
        g_object_ref(request);
        open_requests_.push_back(request);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        CommandAnswer answer = [this, request, answered](CommandResponse r) {
            if (answered->exchange(true)) return;
            post([this, request, r = std::move(r)]() mutable { finish_command(request, std::move(r)); });
        };
        if (!command_handler_) {
            answer(CommandResponse{false, R"({"kind":"internal","message":"Komut karşılanamadı."})", false});
            return;
        }
        command_handler_(name, body, std::move(answer));
    }

    void finish_command(WebKitURISchemeRequest* request, CommandResponse r) {
        std::erase(open_requests_, request);
        if (r.binary) {
            respond(request, r.ok ? 200 : 400, "application/octet-stream", std::move(r.body), false);
        } else {
            if (r.body.empty()) r.body = "null";
            respond(request, r.ok ? 200 : (r.not_found ? 404 : 400), "application/json", std::move(r.body), false);
        }
        g_object_unref(request);
    }

    static void respond(WebKitURISchemeRequest* request, guint status, std::string_view type, std::string body,
                        bool page_policy) {
        auto* owned = new std::string(std::move(body));
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        const std::string content_type(type);
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "Content-Type", content_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (page_policy) soup_message_headers_append(headers, "Content-Security-Policy", kPageContentSecurityPolicy);
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Only our own page is ever shown: any navigation elsewhere and any new window are refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string target = uri != nullptr ? uri : "";
            if (target.rfind(kPageBase, 0) != 0 && target != "about:blank") {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // The page runs in a process of its own. When that process dies (a crash, or the system's
    // memory limit) the window would stay blank while the program runs on behind it, sharing or
    // connected, with nothing to see or click. The page is loaded again and reads every state
    // anew through its commands. A page that keeps dying is left after a few loads, so a fault in
    // it does not keep the machine busy.
    static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "bellek sınırını aştı" : "çöktü";
        if (self->page_reloads_ >= kMostPageReloads) {
            base::log_event(base::LogLevel::error, kShellLogTarget,
                            "pencerenin sayfa işlemi yine " + why + "; sayfa bir daha yüklenmiyor");
            return;
        }
        ++self->page_reloads_;
        base::log_event(base::LogLevel::warn, kShellLogTarget, "pencerenin sayfa işlemi " + why + "; sayfa yeniden yükleniyor");
        webkit_web_view_reload(view);
    }

    void run_script(const std::string& script) {
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    // No tooltip comes up from a press of a mouse button on the page until the pointer moves after
    // its release. The view learns which element lies under the pointer only when the pointer
    // moves, so once a click takes its element away (the button of a dialog that closes) the view
    // keeps offering the gone element's tooltip. The press hides it, but the smallest movement
    // while the button is down brings it back, and after the release it stays up over whatever
    // came in the element's place until the pointer moves again.
    void quiet_tooltips_while_clicking() {
        g_signal_connect(web_view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkDesktopShell*>(self)->tooltips_quiet_ = true;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(web_view_, "motion-notify-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventMotion* event, gpointer self) -> gboolean {
                             constexpr guint buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK |
                                                       GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
                             if ((event->state & buttons) == 0) static_cast<GtkDesktopShell*>(self)->tooltips_quiet_ = false;
                             return FALSE;
                         }),
                         this);
        // Runs before the view's own answer, which the stop keeps from running.
        g_signal_connect(web_view_, "query-tooltip",
                         G_CALLBACK(+[](GtkWidget* view, gint, gint, gboolean keyboard, GtkTooltip*, gpointer self) -> gboolean {
                             if (!keyboard && static_cast<GtkDesktopShell*>(self)->tooltips_quiet_) {
                                 g_signal_stop_emission_by_name(view, "query-tooltip");
                             }
                             return FALSE;
                         }),
                         this);
    }

    // Files dragged from a file manager onto the window. The web view takes the drag itself and
    // shows the page the drag and the drop, but it hands the page no path of a local file (its
    // "text/uri-list" reads out empty for file: addresses). The addresses come to the view as the
    // drag's data all the same: they are kept here per drag and, once the drop lands, sent to the
    // page as local paths with the drop's position in device pixels ("ryn://drag-drop").
    void watch_file_drops() {
        g_signal_connect(web_view_, "drag-data-received", G_CALLBACK(&GtkDesktopShell::on_drag_data), this);
        // The view's own drag handlers end their signals' emission, so handlers of ours would never
        // run; emission hooks see every drag signal on any widget and keep those on our view.
        for (auto [name, hook] : {std::pair{"drag-motion", &GtkDesktopShell::on_motion_hook},
                                  std::pair{"drag-leave", &GtkDesktopShell::on_leave_hook},
                                  std::pair{"drag-drop", &GtkDesktopShell::on_drop_hook}}) {
            const guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
            drag_hooks_.emplace_back(id, g_signal_add_emission_hook(id, 0, hook, this, nullptr));
        }
    }

    // The drag context of a drag signal on our view, or null for another widget's.
    GdkDragContext* drag_on_view(guint n_values, const GValue* values) const {
        if (n_values < 2 || g_value_get_object(&values[0]) != static_cast<gpointer>(web_view_)) return nullptr;
        return static_cast<GdkDragContext*>(g_value_get_object(&values[1]));
    }

    static gboolean on_motion_hook(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        if (GdkDragContext* context = self->drag_on_view(n_values, values)) self->drops_.motion(context);
        return TRUE;
    }

    // A leave comes both when a drag is cancelled or moves away and right before its drop: what
    // the drag brought is forgotten only once the loop has turned without a drop.
    static gboolean on_leave_hook(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        GdkDragContext* context = self->drag_on_view(n_values, values);
        if (context == nullptr) return TRUE;
        const std::uint64_t token = self->drops_.left(context);
        if (token == 0) return TRUE;
        if (self->leave_settle_ != 0) g_source_remove(self->leave_settle_);
        self->settle_token_ = token;
        self->leave_settle_ = g_idle_add(
            [](gpointer p) -> gboolean {
                auto* shell = static_cast<GtkDesktopShell*>(p);
                shell->leave_settle_ = 0;
                shell->drops_.settled(shell->settle_token_);
                return G_SOURCE_REMOVE;
            },
            self);
        return TRUE;
    }

    static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                             gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        if (data == nullptr) return;
        // Only the addresses count; the view may ask for the drag's other forms (text) as well.
        if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
        std::vector<std::string> paths;
        // Failed data (negative length) names no file: a drop waiting for it ends with nothing.
        gchar** uris = gtk_selection_data_get_length(data) < 0 ? nullptr : gtk_selection_data_get_uris(data);
        for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
            // Only local files can be sent; other addresses (web links) are not files of this machine.
            gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
            if (path != nullptr && *path != '\0') paths.emplace_back(path);
            g_free(path);
        }
        g_strfreev(uris);
        self->send_drop(self->drops_.data(context, std::move(paths)));
    }

    static gboolean on_drop_hook(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        GdkDragContext* context = self->drag_on_view(n_values, values);
        if (context == nullptr || n_values < 4) return TRUE;
        const int scale = gtk_widget_get_scale_factor(self->web_view_);
        // The data may still be on its way (asked for only at the drop): it then completes it.
        self->send_drop(self->drops_.dropped(context, g_value_get_int(&values[2]) * scale, g_value_get_int(&values[3]) * scale));
        return TRUE;  // keep the hook for the next drop
    }

    void send_drop(std::optional<FileDrop> drop) {
        if (!drop) return;
        nlohmann::json payload = {{"paths", drop->paths}, {"x", drop->x}, {"y", drop->y}};
        // File names need not be UTF-8; such bytes show as replacement characters rather than
        // failing the whole drop.
        emit_event("ryn://drag-drop", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        bool let_close = !self->callbacks_.on_close_request || self->callbacks_.on_close_request();
        if (!let_close) return TRUE;
        // The window goes out of sight at once but is not destroyed here: the exit sequence after
        // the loop still sends the page its last events, and the shell's destructor ends the
        // window and its web view.
        gtk_widget_hide(self->window_);
        self->quit(0);
        return TRUE;
    }

    static gboolean on_termination_signal(gpointer self_ptr) {
        static_cast<GtkDesktopShell*>(self_ptr)->quit(0);
        return G_SOURCE_CONTINUE;
    }

    static void on_menu_item(GtkMenuItem* item, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ryn-id"));
        if (id != nullptr && self->callbacks_.on_tray_menu) self->callbacks_.on_tray_menu(id);
    }

    // Right click: the menu. A left click never opens it.
    static void on_popup(GtkStatusIcon* icon, guint button, guint activate_time, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                       activate_time);
    }

    static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        if (event->button == 1 && event->type == GDK_BUTTON_RELEASE && self->callbacks_.on_tray_activate) {
            self->callbacks_.on_tray_activate();
        }
        return FALSE;
    }

    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* web_view_ = nullptr;
    std::string page_html_;
    PageFiles files_;
    std::vector<WebKitURISchemeRequest*> open_requests_;
    GtkStatusIcon* tray_ = nullptr;
    GtkWidget* menu_ = nullptr;
    DesktopCallbacks callbacks_;
    CommandHandler command_handler_;
    std::atomic<int> exit_code_{0};
    std::vector<guint> signal_sources_;
    DropTracker drops_;
    std::vector<std::pair<guint, gulong>> drag_hooks_;  // signal id, hook id
    guint leave_settle_ = 0;
    std::uint64_t settle_token_ = 0;
    bool tooltips_quiet_ = false;
    int page_reloads_ = 0;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<DesktopShell> make_gtk_desktop_shell(const std::string& title, std::string& error) {
    int argc = 0;
    char** argv = nullptr;
    // A busy X server can turn a connection away (it closes it at once) and take the next one a
    // moment later; a program started with the session must not fail on that. GTK opens the
    // display again on each call until one succeeds. Without a display name there is nothing to
    // wait for.
    const char* display = std::getenv("DISPLAY");
    const int tries = display != nullptr && *display != '\0' ? kDisplayOpenTries : 1;
    for (int tried = 1; !gtk_init_check(&argc, &argv); ++tried) {
        if (tried >= tries) {
            error = "ekran bağlantısı açılamadı (DISPLAY)";
            return nullptr;
        }
        std::this_thread::sleep_for(kDisplayOpenPause);
    }
    return std::make_unique<GtkDesktopShell>(title);
}

}  // namespace ryn::platform::desktop
