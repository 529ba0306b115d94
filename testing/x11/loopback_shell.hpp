#pragma once
// A desktop shell for tests: instead of a window, an HTTP server on 127.0.0.1 that serves the
// front end's files, answers the page's commands as POST requests on "/invoke/<name>" and pushes
// events as server-sent events on "/events", so the unchanged front end runs in a headless
// browser. Every request must carry the random token of this run (the "ryn_token" cookie that
// "/?token=<token>" sets, or the "X-Ryn-Token" header), name the server as its Host, and come from
// the server's own origin when it names an Origin at all.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop_shell.hpp"

namespace ryn::testing {

class LoopbackShell : public platform::desktop::DesktopShell {
public:
    // Binds 127.0.0.1:`port` (0: any free port). `front_end` is the folder of the built front end;
    // without it "/" is a bare page that only loads the bridge.
    LoopbackShell(std::uint16_t port, std::optional<std::filesystem::path> front_end);
    ~LoopbackShell() override;

    std::uint16_t port() const;
    const std::string& token() const { return token_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The address that opens the page with the token.
    std::string page_url() const { return origin() + "/?token=" + token_; }

    void set_callbacks(platform::desktop::DesktopCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void set_command_handler(platform::desktop::CommandHandler handler) override;
    void load_page(const std::string& html) override;
    void load_front_end(platform::desktop::PageFiles files) override;
    void show_main_window() override {}
    void hide_main_window() override {}
    bool main_window_visible() override { return true; }
    bool build_tray(const std::string&, const std::vector<platform::desktop::TrayMenuItem>&, std::string& error) override {
        error = "test kabuğunda simge yok";
        return false;
    }
    bool tray_available() override { return false; }
    void set_tray_tooltip(const std::string&) override {}
    void emit_event(const std::string& name, const std::string& payload_json) override;
    void post(std::function<void()> task) override;
    int run() override;
    void quit(int exit_code) override;
    void* native_main_window() override { return nullptr; }

    struct Server;

private:
    std::shared_ptr<Server> server_;
    std::string token_;
    platform::desktop::DesktopCallbacks callbacks_;
};

// The script that "/ryn-bridge.js" serves: the page bridge plus the event stream.
std::string loopback_bridge_script();

}  // namespace ryn::testing
