// settings_set and device_rule_set: check and save on the blocking pool, audit rows after the
// save, a running share brought in line, then the new view announced and answered.

#include <asio/ip/address_v4.hpp>

#include "app/commands/command_bodies.hpp"
#include "app/commands/known_host_commands.hpp"
#include "app/hosting/host_state.hpp"
#include "app/hosting/sharing_settings.hpp"
#include "logs/text_log.hpp"
#include "app/settings/settings_input_reader.hpp"
#include "app/settings/settings_validation.hpp"
#include "app/settings/settings_view.hpp"
#include "app/audit/audit_log.hpp"
#include "identity/fingerprint.hpp"
#include "identity/known_hosts.hpp"
#include "media/pipeline/capture_handle.hpp"
#include "rendezvous/reachability.hpp"
#include "wire/text_clean.hpp"

namespace ryn::app::commands {

namespace {

using wire::CommandError;

constexpr const char* kSaveFailed =
    "Ayarlar kaydedilemedi. Diskte boş yer olduğunu ve bu klasöre yazma izninizin bulunduğunu kontrol edin.";
constexpr const char* kEmptyAllowListRow =
    "İzin listesinde cihaz kalmadı; \"yalnızca izin verilen cihazlar\" açık olduğu için bu bilgisayara kimse "
    "bağlanamaz.";
constexpr const char* kEmptyAllowListEvent =
    "\"Yalnızca izin verilen cihazlar\" seçeneği açık ama izin listesinde hiç cihaz yok: şu anda bu bilgisayara kimse "
    "bağlanamaz. Ayarlar › Güvenlik bölümünden listeye cihaz ekleyin ya da seçeneği kapatın.";

// Renders the settings as they stand at the call, so both commands call it after their save and
// send the same text as event and reply.
std::string settings_view_text(shell::AppState& app) {
    return settings::write_settings_view_json(settings::make_settings_view(app.settings->copy(), app.downloads_dir));
}

// What the checks read of the machine: its monitors and the addresses it could listen on.
settings::SystemFacts system_facts() {
    settings::SystemFacts facts;
    facts.monitor_count = media::pipeline::list_monitors().size();
    for (const auto& a : rendezvous::list_local_addresses()) {
        asio::error_code ec;
        auto ip = asio::ip::make_address_v4(a.ip, ec);
        if (!ec) facts.local_ipv4.push_back(ip.to_bytes());
    }
    return facts;
}

}  // namespace

// Arguments are checked first, so a rejected payload or PIN leaves the settings untouched. After a
// successful save the steps run in a fixed order: limiter, audit rows, hosting, then the view, so
// the page hears of the change once a running share has been dealt with.
asio::awaitable<shell::CommandOutcome> settings_set_command(Call c) {
    auto args = c.arguments();
    auto payload = args.object("payload");
    if (!payload) co_return reject(payload.error());
    // A key given twice is refused, because the parsed object keeps one value per key and cannot
    // show that the sender gave two.
    if (c.duplicate_key) {
        co_return reject(std::string(c.name) + " komutunun payload argümanı geçersiz: \"" + *c.duplicate_key +
                         "\" anahtarı iki kez verilmiş");
    }
    auto input = settings::read_settings_input(**payload);
    if (!input) co_return reject(std::string(c.name) + " komutunun payload argümanı geçersiz: " + input.error());
    auto pin = args.optional_secret_text("newPin");
    if (!pin) co_return reject(pin.error());

    auto app = c.app;
    // The PIN sits behind a shared pointer so that copies of the std::function below share one
    // secret instead of each carrying its own.
    auto new_pin = std::make_shared<std::optional<base::SecretBytes>>(std::move(*pin));
    std::function<base::Result<settings::SettingsSaveOutcome, CommandError>()> saved_work = [app, new_pin, input = std::move(*input)]() -> base::Result<settings::SettingsSaveOutcome, CommandError> {
            const settings::SystemFacts facts = system_facts();
            // A null pointer tells the save that no new PIN was given.
            const base::SecretBytes* code = *new_pin ? &**new_pin : nullptr;
            return settings::validate_and_save_settings(*app->settings, input, code, facts, settings::share_dir_context(app->data_dir));
        };
    auto saved_task = run_blocking<base::Result<settings::SettingsSaveOutcome, CommandError>>(c, std::move(saved_work));
    auto saved = co_await std::move(saved_task);
    // Gives up this coroutine's hold on the PIN once the save is over, instead of keeping it
    // through the audit and restart waits below.
    new_pin.reset();
    // The outer error means the job itself failed; the inner one on the next line is the refusal
    // from validation or saving.
    if (!saved) co_return saved.error();
    if (!*saved) co_return saved->error();
    settings::SettingsSaveOutcome outcome = std::move(**saved);
    if (outcome.pin_changed) app->renew_limiter();

    const auto detail = settings::settings_change_detail(outcome.previous, outcome.current, outcome.pin_changed);
    // Taken from the settings before the save: a save over settings marked as needing review is
    // passed to the audit as a confirmation.
    const bool confirmed = outcome.previous.needs_review;
    std::function<bool()> write_audit_rows = [app, detail, confirmed] {
        settings::write_settings_audit(*app->audit, detail, confirmed);
        return true;
    };
    // The outcome is dropped on purpose: the settings are already saved, so trouble with the audit
    // rows must not turn the reply into an error.
    auto audit_rows_written = run_blocking<bool>(c, std::move(write_audit_rows));
    (void)co_await std::move(audit_rows_written);

    // Keeps its default value when there is no hosting control or no restart is needed; the reply
    // below reads it in those cases too.
    hosting::SharingRestart restart;
    if (auto control = c.hosting()) {
        if (hosting::settings_change_needs_restart(outcome.previous, outcome.current, outcome.pin_changed)) {
            restart = co_await control->restart_if_running();
        } else {
            co_await control->apply_settings();
        }
        // Published after either branch, so the state sent out reflects the restart or the live
        // update.
        control->publish_host_state();
    }

    const std::string view = settings_view_text(*app);
    c.emit(settings::kSettingsChangedEvent, view);
    const std::optional<std::string> warning = hosting::restart_warning(restart);
    // Joined as text because view is already serialized JSON. The warning is plain text, so it
    // goes through dump for quotes and escaping, and a missing one becomes a bare null.
    std::string reply = "{\"settings\":" + view + ",\"host_restarted\":" + (hosting::restarted(restart) ? "true" : "false") +
                        ",\"warning\":" + (warning ? nlohmann::json(*warning).dump() : "null") + "}";
    co_return json_reply(std::move(reply));
}

// Puts a device on the allowed list, on the blocked list or on neither; it cannot end up on both.
// The text arguments are checked on the calling task, while the edit, the save and the audit rows
// happen in one blocking job.
asio::awaitable<shell::CommandOutcome> device_rule_set_command(Call c) {
    auto args = c.arguments();
    auto fingerprint_arg = args.text("fingerprintHex");
    if (!fingerprint_arg) co_return reject(fingerprint_arg.error());
    auto list_arg = args.text("list");
    if (!list_arg) co_return reject(list_arg.error());
    auto label_arg = args.optional_text("label");
    if (!label_arg) co_return reject(label_arg.error());

    auto fingerprint = identity::read_fingerprint_argument(*fingerprint_arg);
    if (!fingerprint) co_return invalid_fingerprint_error();
    enum class Target { Allowed, Blocked, None };
    Target target;
    if (*list_arg == "allowed") {
        target = Target::Allowed;
    } else if (*list_arg == "blocked") {
        target = Target::Blocked;
    } else if (*list_arg == "none") {
        target = Target::None;
    } else {
        co_return CommandError{"invalid", "Geçersiz liste adı."};
    }
    std::optional<std::string> label;
    // With "none" there is no rule left to carry a label, so a given one is ignored.
    if (*label_arg && target != Target::None) {
        std::string cleaned = wire::sanitize_display_text(wire::trim_white_space(**label_arg), 64);
        // A label that cleans down to nothing is stored as no label rather than as an empty
        // string.
        if (!cleaned.empty()) label = std::move(cleaned);
    }

    auto app = c.app;
    const identity::Fingerprint fp = *fingerprint;
    std::function<base::Result<bool, CommandError>()> done_work = [app, fp, target, label]() -> base::Result<bool, CommandError> {
        bool emptied = false;
        {
            // Held from the first edit through save_locked, so no other holder of this mutex can
            // change the settings between the edit, the write and a rollback. The block ends
            // before the audit rows are written.
            std::lock_guard lock(app->settings->mutex());
            settings::Settings& s = app->settings->settings();
            // s refers to the live settings, so the edits below take effect at once. This copy is
            // what both failure paths put back.
            const settings::Settings kept = s;
            const std::size_t allowed_before = s.allowed_devices.size();
            auto drop = [&fp](std::vector<settings::DeviceRule>& rules) {
                std::erase_if(rules, [&fp](const settings::DeviceRule& r) { return r.fingerprint == fp; });
            };
            // Dropping the device from both lists first makes the call a move: a device going from
            // blocked to allowed leaves no old rule behind, and adding it again replaces its
            // label. It also frees the device's own place before the size check.
            drop(s.blocked_devices);
            drop(s.allowed_devices);
            if (target != Target::None) {
                auto& chosen = target == Target::Allowed ? s.allowed_devices : s.blocked_devices;
                // Leaves room for the one rule about to be inserted: a list of kMaxDeviceRules - 1
                // may grow to exactly kMaxDeviceRules, while a list already at the maximum is
                // refused.
                if (chosen.size() > settings::kMaxDeviceRules - 1) {
                    s = kept;
                    return base::Err{CommandError{"invalid", "Liste dolu. Önce kullanılmayan cihazları silin."}};
                }
                // New rules go to the front, so the latest one comes first.
                chosen.insert(chosen.begin(), settings::DeviceRule{fp, label});
            }
            // True when this change took away the last allowed device. Blocking the one allowed
            // device with the allow list enabled gives 1 > 0 and an empty list, so true; a list
            // that was empty beforehand gives false and the notice is not repeated.
            emptied = allowed_before > 0 && s.allowed_devices.empty() && s.allowlist_enabled;
            auto saved = app->settings->save_locked(s, settings::SaveKind::Implicit);
            // A failed write puts the old lists back, so memory does not run ahead of the saved
            // settings.
            if (!saved) {
                s = kept;
                logs::log_line(logs::kAppLog, "ayarlar kaydedilemedi: " + saved.error());
                return base::Err{CommandError{"settings_save", kSaveFailed}};
            }
        }
        // Reached after a successful save, so refused or rolled-back changes leave no audit row
        // here.
        const auto peer = identity::PeerIdentity::from_fingerprint(fp);
        const char* tip = target == Target::Allowed ? "cihaz_izinli" : target == Target::Blocked ? "cihaz_engellendi" : "cihaz_listeden_cikti";
        const char* detay = target == Target::Allowed   ? "izin listesine eklendi"
                            : target == Target::Blocked ? "engellendi"
                                                        : "listelerden çıkarıldı";
        audit_insert(*app->audit, audit::AuditRowInput{tip, "host", peer.device_id, peer.fingerprint_display, detay});
        if (emptied) audit_insert(*app->audit, audit::AuditRowInput{"izin_listesi_bos", "host", std::nullopt, std::nullopt, kEmptyAllowListRow});
        return emptied;
    };
    auto done_task = run_blocking<base::Result<bool, CommandError>>(c, std::move(done_work));
    auto done = co_await std::move(done_task);
    if (!done) co_return done.error();
    if (!*done) co_return done->error();
    const bool emptied = **done;

    auto control = c.hosting();
    // A running share gets the new lists before its state is published.
    if (control) co_await control->apply_settings();
    // Sent even without hosting control, since the empty list concerns the saved settings and not
    // a running share.
    if (emptied) c.emit("ryn://host-event", hosting::write_host_notice_json("izin_listesi_bos", kEmptyAllowListEvent, std::nullopt));
    if (control) control->publish_host_state();
    const std::string view = settings_view_text(*app);
    c.emit(settings::kSettingsChangedEvent, view);
    co_return json_reply(view);
}

}  // namespace ryn::app::commands
