#pragma once
// What the viewer engine needs of the application around it. The shell implements this; tests
// record what the engine did.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "identity/device_identity.hpp"
#include "identity/known_hosts.hpp"
#include "rendezvous/config.hpp"
#include "viewer/events.hpp"

namespace ryn::viewer {

struct AuditRow {
    std::string tip;
    std::string yon;
    std::optional<std::string> karsi;
    std::optional<std::string> parmak_izi;
    std::string detay;
};

// The application's services as the viewer uses them. The shell implements this; tests record.
class ViewerHost {
public:
    virtual ~ViewerHost() = default;
    virtual EventSink& events() = 0;
    virtual void audit_insert(const AuditRow& row) = 0;           // never fails the caller
    virtual identity::SettingsAccess& settings() = 0;            // known hosts, save, log lines
    virtual std::string viewer_name() = 0;                       // the setting, may be empty
    virtual const identity::DeviceIdentity& device_identity() = 0;
    virtual std::optional<std::string> downloads_folder() = 0;   // found at start-up
    virtual asio::any_io_executor executor() = 0;                // the asynchronous runtime
    // The rendezvous settings as they are now (read under the settings lock). An application
    // without them cannot reach hosts by their device number.
    virtual rendezvous::RendezvousSetting rendezvous_setting() {
        return {rendezvous::RendezvousSetting::Kind::NotConfigured, std::nullopt};
    }
    // Runs blocking work off the runtime's threads and resumes when it is done.
    virtual asio::awaitable<void> run_blocking(std::function<void()> work) = 0;
};

}  // namespace ryn::viewer
