// Hosting control's desktop in the program: every call is carried to the desktop loop's thread,
// so the threads of sharing never touch the window themselves and never wait for the loop.

#include "app/hosting/hosting.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace ryn::app::hosting {

namespace {

class ShellHostingDesktop final : public HostingDesktop {
public:
    explicit ShellHostingDesktop(platform::desktop::DesktopShell& shell) : shell_(shell) {}

    void emit(std::string_view name, std::string payload_json) override {
        shell_.post([shell = &shell_, name = std::string(name), payload = std::move(payload_json)] {
            shell->emit_event(name, payload);
        });
    }
    void set_tray_tooltip(std::string text) override {
        shell_.post([shell = &shell_, text = std::move(text)] { shell->set_tray_tooltip(text); });
    }
    void bring_forward_for_consent(bool known_device) override {
        shell_.post([shell = &shell_, known_device] {
            if (known_device) {
                shell->show_main_window();
            } else {
                shell->reveal_main_window();
            }
            shell->request_attention();
        });
    }

private:
    platform::desktop::DesktopShell& shell_;
};

}  // namespace

std::shared_ptr<HostingDesktop> make_shell_hosting_desktop(platform::desktop::DesktopShell& shell) {
    return std::make_shared<ShellHostingDesktop>(shell);
}

}  // namespace ryn::app::hosting
