#pragma once
// The viewer engine's services as the running application gives them: events to the page through
// the shell, audit rows into the audit log, the known hosts behind the settings lock, the device
// identity, the rendezvous settings as they are now, and blocking work on the blocking pool.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/front_end_events.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/known_hosts_access.hpp"
#include "viewer/viewer_host.hpp"

namespace ryn::app::commands {

// Sends a named event with its JSON payload to the page; callable from any thread.
using EmitEvent = std::function<void(std::string_view name, std::string payload)>;

class CallbackEmitter final : public EventEmitter {
public:
    explicit CallbackEmitter(EmitEvent emit) : emit_(std::move(emit)) {}
    base::Status<std::string> emit(std::string_view name, std::string payload) override;

private:
    EmitEvent emit_;
};

class AppViewerHost final : public viewer::ViewerHost {
public:
    AppViewerHost(std::shared_ptr<shell::AppState> state, EmitEvent emit, asio::any_io_executor runtime,
                  asio::any_io_executor blocking);

    viewer::EventSink& events() override { return sink_; }
    void audit_insert(const viewer::AuditRow& row) override;
    identity::SettingsAccess& settings() override { return known_hosts_; }
    std::string viewer_name() override;
    const identity::DeviceIdentity& device_identity() override { return state_->identity; }
    std::optional<std::string> downloads_folder() override;
    asio::any_io_executor executor() override { return runtime_; }
    rendezvous::RendezvousSetting rendezvous_setting() override;
    asio::awaitable<void> run_blocking(std::function<void()> work) override;

private:
    std::shared_ptr<shell::AppState> state_;
    CallbackEmitter emitter_;
    FrontEndEventSink sink_{emitter_};
    shell::KnownHostsAccess known_hosts_;
    asio::any_io_executor runtime_;
    asio::any_io_executor blocking_;
};

}  // namespace ryn::app::commands
