// The host side's commands: start, stop and state of sharing, the cut of the current session, the
// internet state and the consent answer. Hosting control does the work; these decode, check what
// is theirs to check and answer with the published state.

#include "app/audit/audit_log.hpp"
#include "app/commands/command_bodies.hpp"
#include "app/hosting/host_state.hpp"
#include "app/settings/settings_validation.hpp"
#include "app/settings/settings_view.hpp"

namespace ryn::app::commands {

namespace {

using wire::CommandError;

CommandError sharing_unavailable() { return command_unavailable_error(); }

}  // namespace

asio::awaitable<shell::CommandOutcome> host_start_command(Call c) {
    auto port = c.arguments().optional_integer("port");
    if (!port) co_return reject(port.error());
    // The outer layer of port tells whether decoding worked, the inner one whether a port was
    // given; without one, the check and the saving are both skipped.
    if (*port && (**port < 1 || **port > 65535)) {
        co_return CommandError{"invalid_port", "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı."};
    }
    auto app = c.app;
    if (*port) {
        // The range check must come before this cast: unchecked, 65536 would become 0.
        const auto wanted = static_cast<std::uint16_t>(**port);
        // Stored first, so that the start that follows uses it; a change is audited and announced
        // like any other settings change.
        std::function<base::Result<bool, CommandError>()> saved_work = [app, wanted]() -> base::Result<bool, CommandError> {
            // Kept from before the save, because the audit detail is worked out from the settings
            // before and after it.
            const settings::Settings previous = app->settings->copy();
            // False means unchanged: asking for 5000 when 5000 is stored saves nothing, writes no
            // audit row and sends no event below.
            if (previous.port == wanted) return false;
            auto st = settings::save_port_setting(*app->settings, wanted);
            if (!st) return base::Err{st.error()};
            settings::write_settings_audit(*app->audit, settings::settings_change_detail(previous, app->settings->copy(), false), false);
            return true;
        };
        auto saved_task = run_blocking<base::Result<bool, CommandError>>(c, std::move(saved_work));
        auto saved = co_await std::move(saved_task);
        // Results are nested here: saved carries the failure of run_blocking, *saved that of the
        // save, and **saved tells whether the port changed. Either error ends the command before
        // sharing is started.
        if (!saved) co_return saved.error();
        if (!*saved) co_return saved->error();
        if (**saved) {
            // Sent before the start is tried, so a new port stays stored and announced even when
            // hosting control is absent or the start fails.
            c.emit(settings::kSettingsChangedEvent, settings::write_settings_view_json(settings::make_settings_view(app->settings->copy(), app->downloads_dir)));
        }
    }
    auto control = c.hosting();
    if (!control) co_return sharing_unavailable();
    auto started = co_await control->start();
    if (!started) co_return std::move(started).error();
    co_return json_reply(hosting::write_host_state_json(*started));
}

asio::awaitable<shell::CommandOutcome> host_stop_command(Call c) {
    auto control = c.hosting();
    if (!control) co_return sharing_unavailable();
    co_await control->stop_sharing(std::nullopt);
    // Read after the stop has been awaited, so the reply shows the state the stop left behind.
    co_return json_reply(hosting::write_host_state_json(control->host_state()));
}

asio::awaitable<shell::CommandOutcome> host_status_command(Call c) {
    auto control = c.hosting();
    if (!control) co_return sharing_unavailable();
    std::function<std::string()> state_work = [control] { return hosting::write_host_state_json(control->host_state()); };
    auto state_task = run_blocking<std::string>(c, std::move(state_work));
    auto state = co_await std::move(state_task);
    if (!state) co_return state.error();
    co_return json_reply(std::move(*state));
}

asio::awaitable<shell::CommandOutcome> host_disconnect_session_command(Call c) {
    auto session_id = c.arguments().optional_u64("sessionId");
    if (!session_id) co_return reject(session_id.error());
    auto control = c.hosting();
    // Without hosting control the answer is a plain false, where start, stop and status give an
    // error.
    if (!control) co_return bool_reply(false);
    co_return bool_reply(co_await control->disconnect_session(*session_id));
}

// Answers in the same JSON form with or without hosting control: from its state if it is there,
// otherwise from the stored settings alone.
shell::CommandOutcome internet_status_command(Call& c) {
    if (auto control = c.hosting()) return json_reply(hosting::write_internet_state_json(control->host_state().internet));
    // One copy, so that the three fields below belong to the same settings even if these change
    // meanwhile.
    settings::Settings s = c.app->settings->copy();
    auto setting = rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
    return json_reply(hosting::write_internet_state_json(rendezvous::build_internet_state(setting, false, std::nullopt)));
}

// Both arguments are decoded before hosting control is looked up, so a bad one is rejected even
// when there is nothing to answer; if both are bad, the error is the one for requestId.
shell::CommandOutcome consent_respond_command(Call& c) {
    auto args = c.arguments();
    auto request_id = args.u64("requestId");
    if (!request_id) return reject(request_id.error());
    auto approve = args.boolean("approve");
    if (!approve) return reject(approve.error());
    auto control = c.hosting();
    if (!control) return bool_reply(false);
    return bool_reply(control->consent_respond(*request_id, *approve));
}

}  // namespace ryn::app::commands
