#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop_shell.hpp"

namespace ryn::desktop {

namespace {

// Injected before any page script: the page's only way to the program.
constexpr const char* kBridgeScript = R"JS((function () {
  const pending = new Map();
  let next = 1;
  window.__rynReply = function (id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  };
  window.ryn = Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.ryn.postMessage({ id: id, name: String(name), args: args === undefined ? {} : args });
      });
    },
    listen(event, callback) {
      const h = (e) => callback(e.detail);
      window.addEventListener(event, h);
      return () => window.removeEventListener(event, h);
    },
  });
})();)JS";

constexpr const char* kPageBase = "ryn://app/";

// GtkStatusIcon is the tray icon whose click signals we need; GTK 3 marks it deprecated.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class GtkDesktopShell final : public DesktopShell {
public:
    explicit GtkDesktopShell(const std::string& title) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
        gtk_widget_set_name(window_, "main");
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-received::ryn", G_CALLBACK(&GtkDesktopShell::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(content, "ryn");
        WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
        web_view_ = webkit_web_view_new_with_user_content_manager(content);
        g_object_unref(content);
        g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkDesktopShell::on_decide_policy), this);
        gtk_container_add(GTK_CONTAINER(window_), web_view_);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopShell::on_delete), this);
        // The attention request ends once the user has come to the window.
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                             return FALSE;
                         }),
                         nullptr);
        gtk_widget_show_all(window_);
    }

    ~GtkDesktopShell() override {
        if (tray_ != nullptr) g_object_unref(tray_);
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    void set_callbacks(DesktopCallbacks callbacks) override { callbacks_ = std::move(callbacks); }

    void set_command_handler(CommandHandler handler) override { command_handler_ = std::move(handler); }

    void load_page(const std::string& html) override {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(web_view_), html.c_str(), kPageBase);
    }

    void show_main_window() override {
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }

    void hide_main_window() override { gtk_widget_hide(window_); }

    bool main_window_visible() override { return gtk_widget_get_visible(window_); }

    void reveal_main_window() override {
        if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
    }

    void request_attention() override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }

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
        tray_ = gtk_status_icon_new_from_icon_name("video-display");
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

private:
    // The page's command: {"id": n, "name": text, "args": object}. The answer goes back on the loop.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* text = jsc_value_to_json(value, 0);
        if (text == nullptr) return;
        nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
            !message.contains("name") || !message["name"].is_string()) {
            return;
        }
        const std::uint64_t id = message["id"].get<std::uint64_t>();
        const std::string name = message["name"].get<std::string>();
        const nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        CommandAnswer answer = [self, id, answered](bool ok, const std::string& json) {
            if (answered->exchange(true)) return;
            std::string script = "window.__rynReply(" + std::to_string(id) + ", " + (ok ? "true" : "false") + ", " +
                                 (json.empty() ? std::string("null") : json) + ");";
            self->post([self, script] { self->run_script(script); });
        };
        if (!self->command_handler_) {
            answer(false, R"({"kind":"internal","message":"Komut karşılanamadı."})");
            return;
        }
        self->command_handler_(name, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), answer);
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

    void run_script(const std::string& script) {
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(web_view_), script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktopShell*>(self_ptr);
        bool let_close = !self->callbacks_.on_close_request || self->callbacks_.on_close_request();
        if (!let_close) return TRUE;
        self->quit(0);
        return FALSE;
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
    GtkWidget* web_view_ = nullptr;
    GtkStatusIcon* tray_ = nullptr;
    GtkWidget* menu_ = nullptr;
    DesktopCallbacks callbacks_;
    CommandHandler command_handler_;
    std::atomic<int> exit_code_{0};
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::unique_ptr<DesktopShell> make_gtk_desktop_shell(const std::string& title, std::string& error) {
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) {
        error = "ekran bağlantısı açılamadı (DISPLAY)";
        return nullptr;
    }
    return std::make_unique<GtkDesktopShell>(title);
}

}  // namespace ryn::desktop
