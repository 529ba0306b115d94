#pragma once
// The hosting part of the application state: the `HostingState` record behind its lock, the
// pending consent question's answer channel, and the publication of the state of sharing to the
// front end and the tray.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/hosting/host_state.hpp"
#include "app/hosting/hosting_desktop.hpp"
#include "app/settings/settings_store.hpp"
#include "host/admission/attempt_limiter.hpp"
#include "host/admission/consent_slot.hpp"
#include "identity/device_identity.hpp"

namespace ryn::platform::desktop {
class DesktopShell;
}

namespace ryn::app::hosting {

struct HostingDeps {
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<audit::AuditLog> audit;
    std::function<std::shared_ptr<host::admission::AttemptLimiter>()> limiter;
    std::shared_ptr<HostingDesktop> desktop;
    std::function<std::vector<rendezvous::LocalAddress>()> local_addresses;  // the system's list when empty
};

inline constexpr const char* kTooltipOff = "T-VANO";
inline constexpr const char* kTooltipSharing = "T-VANO — paylaşım açık";
inline constexpr const char* kTooltipSession = "T-VANO — bu bilgisayara biri bağlı";

class Hosting {
public:
    explicit Hosting(HostingDeps deps);

    // Runs `f` on the record under its lock; `f` must not wait or publish.
    template <typename F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    HostState snapshot();
    // Sends the tooltip (when its level changed), "ryn://internet-state" (when the internet part
    // changed) and "ryn://host-state". Publications are serialised: each one's snapshot is taken
    // and sent before the next one's is taken, so the front end never sees an older state after a
    // newer one.
    void publish();
    // How many publications were sent (the order they reached the front end).
    std::uint64_t publications() const;

    void emit_host_notice(const std::string& tip, const std::string& message, const std::optional<std::string>& karsi);
    void emit_consent_closed(std::uint64_t key, std::string_view outcome);

    // The one open consent question of the engine: its request number and its answer channel.
    // Without a question still waiting, stores the new one and returns its receiver; with one,
    // returns nothing (the new question is refused).
    std::optional<host::admission::ConsentReceiver> open_consent(std::uint64_t request_number);
    bool consent_still_open(std::uint64_t request_number);
    // Delivers an answer (0 approve, 1 deny); true when the engine still waited for it.
    bool answer_pending_consent(std::uint64_t request_number, std::uint8_t decision);
    // Refuses a waiting question at once (stop, exit).
    void cancel_pending_consent();
    // The engine ended the question: drops its channel without an answer.
    void drop_consent(std::uint64_t request_number);

    // Removes the front end's question with this key and publishes when it was there.
    void clear_pending_consent(std::uint64_t key);
    // The user's answer from the front end; false for a stale, repeated or undeliverable answer.
    bool consent_respond(std::uint64_t request_id, bool approve);

    settings::SettingsStore& settings() { return *deps_.settings; }
    audit::AuditLog& audit() { return *deps_.audit; }
    HostingDesktop& desktop() { return *deps_.desktop; }
    std::shared_ptr<host::admission::AttemptLimiter> limiter() { return deps_.limiter ? deps_.limiter() : nullptr; }

private:
    HostingDeps deps_;
    std::mutex mutex_;
    HostingState state_;

    mutable std::mutex publish_mutex_;
    std::optional<rendezvous::InternetState> last_internet_;
    std::uint64_t publications_ = 0;

    std::mutex consent_mutex_;
    std::optional<std::uint64_t> consent_number_;
    host::admission::ConsentSender consent_sender_;
};

// Whether a viewer counts as known: its fingerprint is one of the seen viewers or of the allowed
// devices.
bool viewer_is_known(const settings::Settings& settings, const identity::Fingerprint& fingerprint);

// ---- What hosting control is given ---------------------------------------------------------------
//
// The program builds hosting control once the shared state and the runtime exist, and hands it
// what it reads of them; from then on everything reaches it through its interface
// (hosting_control.hpp).

// What hosting control works with. What the pointers and references name outlives hosting control
// (the program's shared state holds both).
struct HostingEnvironment {
    asio::any_io_executor runtime;              // every task of hosting control runs here
    std::shared_ptr<HostingDesktop> desktop;    // make_shell_hosting_desktop() in the program
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<audit::AuditLog> audit;
    // The access-code attempt limiter a new run starts with (the current one of the shared state).
    std::function<std::shared_ptr<host::admission::AttemptLimiter>()> limiter;
    const identity::DeviceIdentity* identity = nullptr;  // the device's key, the host's identity
    std::filesystem::path data_dir;                      // the data folder (the shared folder's rules read it)
    std::optional<std::filesystem::path> downloads_dir;  // the default shared folder
    std::atomic<std::uint32_t>* generation = nullptr;    // numbers the runs, one process-wide count
};

// Events, tooltip and attention requests carried to the desktop's loop thread. `shell` must
// outlive every sharing run (the program stops sharing before the loop's shell goes).
std::shared_ptr<HostingDesktop> make_shell_hosting_desktop(platform::desktop::DesktopShell& shell);

}  // namespace ryn::app::hosting
