/*
 * Builds the application's shared state in one pass and hands it back, or hands back the fatal
 * message that ended the pass. The order matters: the data folder is recorded before setup_app
 * writes its first log line, and the audit log is opened before the findings about identity, a
 * crash and the settings are written to it. Problems that do not stop start-up collect in one list
 * of notices, which moves into the state at the end. Everything read from the machine comes
 * through the environment struct, so the same sequence runs with replaced parts.
 */
#include "app/shell/startup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/crash/crash_report.hpp"
#include "app/crash/fault_hook.hpp"
#include "logs/data_folder.hpp"
#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"
#include "app/settings/atomic_write.hpp"
#include "app/settings/settings_load.hpp"
#include "identity/fingerprint.hpp"

namespace ryn::app::shell {

// The audit openers are stored as functions, not as open connections, because setup_app may call
// them again: the file opener up to twice, the memory opener up to three times.
StartupEnv StartupEnv::from_system() {
    StartupEnv env;
    env.data_dir = logs::app_data_dir_from_env();
    env.protector = platform::protect::make_user_protector();
    env.now_seconds = [] { return logs::unix_seconds_now(); };
    env.downloads_dir = downloads_folder();
    env.open_audit_file = [](const std::string& path) { return audit::open_audit_db(path); };
    env.open_audit_memory = [](bool with_schema) { return audit::open_memory_audit_db(with_schema); };
    return env;
}

// The first usable XDG_DOWNLOAD_DIR line wins. A missing or unreadable file simply gives no lines,
// so the result is then the Downloads folder under HOME.
std::optional<std::filesystem::path> downloads_folder() {
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr || *home_env == '\0') return std::nullopt;
    const std::filesystem::path home(home_env);
    std::filesystem::path config = home / ".config";
    // Only an absolute XDG_CONFIG_HOME replaces ~/.config; an empty or relative value is ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') config = xdg;
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        // The key includes the opening quote, so the length test keeps that same character from
        // also passing as the closing one: a line that ends right after the key is skipped.
        // Anything after the closing quote, even a space, skips the line too.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // The slash after $HOME has to go, because joining a path with an absolute one would drop
        // the home part. "$HOME/Indirilenler" is cut at 6 and gives home/Indirilenler; a bare
        // "$HOME" is cut at 5 and gives the home folder itself.
        if (value.rfind("$HOME", 0) == 0) return home / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
        // A value that is neither under $HOME nor absolute is passed over, and the search goes on
        // with the next line.
        if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
    // A fresh account may have no Downloads folder yet: the first download makes it.
    return home / "Downloads";
}

namespace {

void add_notice(std::vector<AppNotice>& notices, const char* kind) {
    notices.push_back(AppNotice{kind, notice_message(kind)});
}

// The logs name the devices that connected and the user's folders: they are the user's alone.
// Earlier versions made the logs folder with the umask's mode; it and its files are closed down.
void keep_logs_private(const std::filesystem::path& logs) {
    (void)settings::make_data_dirs(logs);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the logs folder ends the work
    // here and its target keeps its mode.
    if (::lstat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The mask also covers the set-id and sticky bits, so a mode such as 02700 is reset as well.
    if ((st.st_mode & 07777) != 0700) (void)::chmod(logs.c_str(), 0700);
    std::error_code ec;
    // The error_code forms keep a folder that cannot be listed from throwing during start-up; the
    // loop just ends at the first error.
    for (std::filesystem::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().string();
        // Only regular files that give group or others some right are changed, and the owner's
        // bits stay as they were: 0644 becomes 0600, while 0600 is left alone.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            (void)::chmod(file.c_str(), st.st_mode & 0700);
    }
}

void audit_row(audit::AuditLog& audit, const char* tip, std::optional<std::string> karsi = std::nullopt,
               std::optional<std::string> detay = std::nullopt) {
    audit::audit_insert(audit, audit::AuditRowInput{tip, "uygulama", std::move(karsi), std::nullopt, std::move(detay)});
}

}  // namespace

// Each fatal return leaves at once, so the later steps never run. The lesser problems are logged
// or noted and the sequence goes on.
StartupOutcome setup_app(StartupEnv env) {
    // Data folder, recorded for the log writer and the fault handlers.
    if (!env.data_dir) {
        return StartupFatal{"Uygulamanın veri klasörü bulunamadı.\n\nAyrıntı: XDG_DATA_HOME ve HOME tanımlı değil", false, {}};
    }
    const std::filesystem::path data_dir = *env.data_dir;
    (void)settings::make_data_dirs(data_dir);
    keep_logs_private(data_dir / "logs");
    logs::record_data_dir(data_dir);
    crash::refresh_fault_handler_paths();
    std::vector<AppNotice> notices;
    // The clock is read once, so the identity, the names of files set aside and the settings load
    // all work with the same moment.
    const std::int64_t now = env.now_seconds();

    // Device identity. A key store that cannot be reached is an I/O error, never "damaged".
    auto opened = identity::open_device_identity(*env.protector, data_dir,
                                                 std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    if (!opened) {
        const std::string text = identity::describe_identity_error(opened.error());
        // The system's own words stay in the log beside the text the user reads.
        const std::error_code& code = opened.error().code;
        logs::log_line(logs::kAppLog, "kimlik yüklenemedi: " + text + (code ? " (" + code.message() + ")" : std::string()));
        return StartupFatal{
            "Bu bilgisayarın kimlik dosyası oluşturulamadı ya da okunamadı.\n\nAşağıdaki klasöre yazma izninizin "
            "olduğunu ve diskte boş yer bulunduğunu kontrol edin:\n" +
            data_dir.string() + "\n\nAyrıntı: " + text,
            false,
            {}};
    }
    // A renewed identity counts as success: moved_to tells that the old file was put aside and a
    // new key made. The flag is kept because the audit row for it has to wait until the audit log
    // is open.
    const bool renewed = opened->moved_to.has_value();
    if (renewed) {
        logs::log_line(logs::kAppLog, "kimlik dosyası okunamadı; yenisi üretildi (eski: " + opened->moved_to->string() + ")");
        add_notice(notices, notice::kIdentityRenewed);
    }
    (void)settings::make_data_dirs(data_dir);

    // Audit database: the file, else a recreated file, else memory, else fatal.
    const std::filesystem::path db_path = data_dir / "denetim.db";
    std::shared_ptr<audit::AuditLog> audit;
    // Records how the audit log was obtained, so that the notice can be chosen after all the
    // attempts are over.
    enum class AuditState { OnDisk, Recreated, Volatile } audit_state = AuditState::OnDisk;
    if (auto conn = env.open_audit_file(db_path.string())) {
        audit = std::make_shared<audit::AuditLog>(std::move(*conn), false);
        audit::audit_prune(*audit);
    } else {
        logs::log_line(logs::kAppLog, "denetim.db açılamadı: " + conn.error());
        // SQLite keeps recent changes in the -wal file and its index in -shm, so both must leave
        // together with the main file; otherwise the new database would meet the old one's
        // leftovers. With now = 1700000000 the second becomes "denetim.db.bozuk-1700000000-wal",
        // which still matches its main file's new name.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::path from = db_path;
            from += suffix;
            std::error_code ec;
            // symlink_status looks at the entry itself, so a link whose target is gone still
            // counts as present and is moved out of the way.
            if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
            std::filesystem::path to = data_dir / ("denetim.db.bozuk-" + std::to_string(now) + suffix);
            (void)settings::move_aside(from, to);
        }
        if (auto again = env.open_audit_file(db_path.string())) {
            audit = std::make_shared<audit::AuditLog>(std::move(*again), false);
            audit_state = AuditState::Recreated;
        } else {
            logs::log_line(logs::kAppLog, "denetim.db yeniden oluşturulamadı: " + again.error());
            audit_state = AuditState::Volatile;
            if (auto m1 = env.open_audit_memory(true)) {
                audit = std::make_shared<audit::AuditLog>(std::move(*m1), true);
            } else {
                logs::log_line(logs::kAppLog, "bellek içi denetim kaydı açılamadı: " + m1.error());
                if (auto m2 = env.open_audit_memory(true)) {
                    audit = std::make_shared<audit::AuditLog>(std::move(*m2), true);
                } else {
                    logs::log_line(logs::kAppLog, "bellek içi denetim kaydı yine açılamadı: " + m2.error());
                    // After two tries with the schema, the last one does without it, so that a
                    // failure to create the tables alone does not stop the application.
                    if (auto m3 = env.open_audit_memory(false)) {
                        audit = std::make_shared<audit::AuditLog>(std::move(*m3), true);
                    } else {
                        return StartupFatal{
                            "Uygulamanın kayıt bileşeni başlatılamadı. Bilgisayarı yeniden başlatıp tekrar deneyin.",
                            true, "SQLite kullanılamıyor: " + m3.error()};
                    }
                }
            }
        }
    }
    // Recreated and Volatile exclude each other, as one variable holds them; the notice about an
    // unreadable log can come in addition to either.
    if (audit_state == AuditState::Recreated) add_notice(notices, notice::kAuditRecreated);
    if (audit_state == AuditState::Volatile) add_notice(notices, notice::kAuditVolatile);
    if (!audit->readable()) add_notice(notices, notice::kAuditUnavailable);

    // The renewed identity's row carries the new device number.
    if (renewed) audit_row(*audit, "kimlik_yenilendi", identity::device_number_of_key(opened->identity.public_key()));

    // A previous run that ended in a fault.
    if (auto report = crash::take_crash_report(data_dir)) {
        logs::log_line(logs::kAppLog, "önceki çalışma beklenmedik şekilde kapanmış: " + report->detail);
        audit_row(*audit, "uygulama_coktu", std::nullopt, report->detail);
        // The text comes from the report itself, so the notice is built here and not through
        // add_notice, which looks its text up by kind.
        notices.push_back(AppNotice{notice::kCrashed, report->notice_message});
    }

    // Settings.
    settings::StartupSettings loaded = settings::load_startup_settings(data_dir, *env.protector, now);
    auto store = std::make_shared<settings::SettingsStore>(loaded.settings, data_dir, env.protector, loaded.main_file_unreadable);
    // Both flags are only collected in the loop, since the choice of notice depends on the two
    // together and must not depend on the order of the events.
    bool damaged = false, unavailable = false;
    for (settings::SettingsLoadEvent ev : loaded.events) {
        switch (ev) {
            case settings::SettingsLoadEvent::Restored:
                audit_row(*audit, "ayarlar_geri_yuklendi");
                add_notice(notices, notice::kSettingsRestored);
                break;
            case settings::SettingsLoadEvent::Damaged:
                audit_row(*audit, "ayarlar_bozuk");
                damaged = true;
                break;
            case settings::SettingsLoadEvent::Unavailable:
                // The row has the same kind as for damaged settings; the detail alone tells that
                // the file was there but could not be read.
                audit_row(*audit, "ayarlar_bozuk", std::nullopt,
                          "ayar dosyası yerinde ama okunamadı; dosyaya dokunulmadı");
                add_notice(notices, notice::kSettingsUnavailable);
                unavailable = true;
                break;
            case settings::SettingsLoadEvent::PinUnreadable: add_notice(notices, notice::kPinUnreadable); break;
            case settings::SettingsLoadEvent::PinNeedsProtection: {
                // save_locked expects the caller to hold the store's mutex. Saving the unchanged
                // settings is what rewrites the access code in its protected form; if that fails,
                // start-up continues with a log line.
                std::lock_guard lock(store->mutex());
                if (auto saved = store->save_locked(store->settings(), settings::SaveKind::Implicit); !saved) {
                    logs::log_line(logs::kAppLog, "erişim kodu şifreli biçime çevrilemedi: " + saved.error());
                }
                break;
            }
        }
    }
    // Unreadable settings are not also called damaged: Damaged together with Unavailable gives
    // only the latter's notice. Settings marked for review give the damaged notice even without a
    // Damaged event.
    if ((damaged || loaded.settings.needs_review) && !unavailable) add_notice(notices, notice::kSettingsDamaged);

    // The shared state.
    return std::make_shared<AppState>(data_dir, std::move(opened->identity), std::move(audit), std::move(store),
                                      std::move(notices), env.downloads_dir);
}

}  // namespace ryn::app::shell
