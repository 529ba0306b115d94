#pragma once
// What hosting control needs of the desktop around it: events to the front end, the tray icon's
// tooltip, and bringing the main window to the user's attention. Calls never wait for the
// desktop's loop; failures are the desktop's business and are not reported back.

#include <string>
#include <string_view>

namespace ryn::app::hosting {

class HostingDesktop {
public:
    virtual ~HostingDesktop() = default;
    // Delivers "name" with a JSON payload to every window of the front end, in call order.
    virtual void emit(std::string_view name, std::string payload_json) = 0;
    virtual void set_tray_tooltip(std::string text) = 0;
    // A consent question arrived: a known device's window is un-minimised, shown and focused; an
    // unknown device's window is only shown when hidden. Both then ask for the user's attention.
    virtual void bring_forward_for_consent(bool known_device) = 0;
};

}  // namespace ryn::app::hosting
