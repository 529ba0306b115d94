/*
 * Reads the settings from disk, repairs their values and decides what the program starts with.
 * load_startup_settings drives this: load_settings_file reports a path as loaded, missing, damaged
 * or unavailable, normalize_settings turns a parsed record into usable settings, and the backup or
 * the defaults stand in when the main file gives none. A main file that could not be read, or was
 * damaged and could not be moved, is not written over here. PIN trouble, restores and lost files
 * reach the caller as events, while write failures are only logged.
 */
#include "app/settings/settings_load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "logs/text_log.hpp"
#include "app/settings/atomic_write.hpp"
#include "rendezvous/config.hpp"
#include "app/settings/settings_files.hpp"
#include "app/settings/settings_reader.hpp"
#include "identity/access_code.hpp"
#include "viewer/connect/target.hpp"
#include "wire/text_clean.hpp"
#include "base/host_port.hpp"

namespace ryn::app::settings {

namespace {

// Ok also covers a file over the size limit, which `too_big` tells apart; Retry is a system error
// that may pass.
enum class ReadStep { Ok, Missing, Retry };

// One read of the whole file; `bytes` gets the content.
ReadStep read_once(const std::filesystem::path& path, std::string& bytes, std::string& error, bool& too_big) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ReadStep::Missing;
        error = std::system_category().message(errno);
        return ReadStep::Retry;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kSettingsMaxBytes) {
        too_big = true;
        return ReadStep::Ok;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The file can vanish between stat and open, so a missing file is recognised here too.
        if (errno == ENOENT) return ReadStep::Missing;
        error = std::system_category().message(errno);
        return ReadStep::Retry;
    }
    bytes.clear();
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is taken before close, which may change errno.
            error = std::system_category().message(errno);
            ::close(fd);
            return ReadStep::Retry;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The file grew past the limit after the size check.
        if (bytes.size() > kSettingsMaxBytes) {
            // `bytes` is cut off at this point, so the caller has to look at `too_big` before
            // parsing.
            too_big = true;
            break;
        }
    }
    ::close(fd);
    return ReadStep::Ok;
}

// Appends to the file name itself, where the "/" operator would add a path component:
// "ayarlar.json" with ".bozuk-5" gives "ayarlar.json.bozuk-5".
std::filesystem::path with_suffix(const std::filesystem::path& p, const std::string& suffix) {
    std::filesystem::path out = p;
    out += suffix;
    return out;
}

}  // namespace

// Tries up to three times with 100 ms between attempts, so it sleeps 200 ms at most. Only system
// errors are tried again; a missing, oversized or unparsable file is answered at once. After the
// third failure the last error text is returned.
SettingsReadResult load_settings_file(const std::filesystem::path& path) {
    std::string last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string bytes;
        bool too_big = false;
        switch (read_once(path, bytes, last_error, too_big)) {
            case ReadStep::Missing: return SettingsMissing{};
            // Continues the for loop; the break below leaves just the switch.
            case ReadStep::Retry: continue;
            case ReadStep::Ok: break;
        }
        if (too_big) return SettingsDamaged{"dosya beklenenden büyük"};
        auto parsed = parse_settings_json(bytes);
        if (!parsed) return SettingsDamaged{std::move(parsed).error()};
        return SettingsLoaded{std::move(*parsed)};
    }
    return SettingsUnavailable{last_error};
}

// Accepts exactly 64 hex digits after trimming and returns them in lower case ('C' - 'A' + 'a' is
// 'c'), so that equal fingerprints compare equal as text.
std::optional<std::string> canonical_hex64(std::string_view text) {
    std::string_view t = wire::trim_white_space(text);
    if (t.size() != 64) return std::nullopt;
    std::string out;
    out.reserve(64);
    for (char c : t) {
        if (c >= '0' && c <= '9') out += c;
        else if (c >= 'a' && c <= 'f') out += c;
        else if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
        else return std::nullopt;
    }
    return out;
}

namespace {

std::optional<std::string> clean_name(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // Trimmed before the cut to 64 characters, so leading blanks do not use up the limit.
    std::string cleaned = wire::sanitize_display_text(wire::trim_white_space(*value), 64);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

}  // namespace

// Turns rule texts into rules, dropping unreadable fingerprints and repeats. For a fingerprint
// given twice the first rule wins, with its label.
std::vector<DeviceRule> clean_device_rules(const std::vector<DeviceRuleText>& rules) {
    std::vector<DeviceRule> out;
    std::set<Fingerprint> kept;
    for (const DeviceRuleText& r : rules) {
        // Counts the rules kept so far, so dropped entries take no place in the limit.
        if (out.size() >= kMaxDeviceRules) break;
        auto fp = identity::read_fingerprint_argument(r.fingerprint_hex);
        if (!fp || !kept.insert(*fp).second) continue;
        out.push_back(DeviceRule{*fp, clean_name(r.label)});
    }
    return out;
}

// Has three outcomes: an empty optional for blank text or the built-in server, a "host:port" text
// for another server, and InvalidServer when the text cannot be split.
std::variant<std::optional<std::string>, InvalidServer> normalize_rendezvous_server(std::string_view text) {
    std::string_view t = wire::trim_white_space(text);
    if (t.empty()) return std::optional<std::string>{};
    auto split = viewer::connect::parse_host_port(t, rendezvous::kRendezvousDefaultPort);
    if (!split) return InvalidServer{};
    std::string joined = base::host_port_text(split->first, split->second);
    // Compared after splitting and joining, so both sides have the same form. Naming the built-in
    // server is stored like naming none.
    if (joined == rendezvous::default_rendezvous_server()) return std::optional<std::string>{};
    return std::optional<std::string>{joined};
}

// Turns the file's record into usable settings and does not fail as a whole: a bad value is
// replaced by its default, left empty or dropped from its list. The two PIN cases that need
// attention are added to `events`; other repairs are silent.
Settings normalize_settings(SettingsFile file, std::vector<SettingsLoadEvent>& events,
                            platform::protect::DataProtector& protector) {
    const Settings fallback = default_settings();
    Settings s;

    if (file.pin_protected) {
        const std::string& stored = *file.pin_protected;
        // Only a non-empty text of hex digits in pairs is handed to the decoder; anything else
        // counts as unreadable straight away.
        bool hex = stored.size() % 2 == 0 && !stored.empty();
        for (char c : stored) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
        }
        std::optional<PinHash> opened;
        if (hex) {
            auto decoded = identity::decode_stored_pin_hash(stored, protector);
            if (decoded) opened = std::move(*decoded);
        }
        if (opened) {
            s.pin = std::move(*opened);
        } else {
            s.pin = PinUnreadable{stored};
            events.push_back(SettingsLoadEvent::PinUnreadable);
        }
    } else if (file.pin_hash) {
        // Used only when the file has no protected text, even an unreadable one; that one takes
        // precedence above.
        s.pin = std::move(*file.pin_hash);
        events.push_back(SettingsLoadEvent::PinNeedsProtection);
    } else {
        s.pin = PinNone{};
    }

    s.known_hosts = identity::clean_known_hosts(std::move(file.known_hosts));
    // Cut after the cleaning, so the limit counts the entries that came through it.
    if (s.known_hosts.size() > kMaxKnownHosts) s.known_hosts.resize(kMaxKnownHosts);
    for (KnownHost& h : s.known_hosts) {
        h.last_addr = std::string(wire::cut_to_chars(h.last_addr, 64));
        h.host_name = clean_name(h.host_name);
    }

    std::set<Fingerprint> seen_kept;
    for (const std::string& v : file.seen_viewers) {
        auto fp = identity::read_fingerprint_argument(v);
        // Keeps the first 128 different fingerprints that can be read, in the file's order.
        if (!fp || seen_kept.count(*fp) || s.seen_viewers.size() >= kMaxSeenViewers) continue;
        seen_kept.insert(*fp);
        s.seen_viewers.push_back(*fp);
    }

    // Port 0 is treated like a missing port and becomes the default, 47624.
    s.port = file.port && *file.port != 0 ? *file.port : fallback.port;
    s.host_name = clean_name(file.host_name).value_or(fallback.host_name);
    s.viewer_name = clean_name(file.viewer_name).value_or(fallback.viewer_name);
    s.monitor_index = file.monitor_index;
    s.quality = file.quality;
    s.file_sharing = file.file_sharing;
    s.allowlist_enabled = file.allowlist_enabled;
    s.needs_review = file.needs_review;
    // Trimming only decides whether a folder was given; the path itself is kept as written, as
    // blanks can belong to a name.
    if (file.share_dir && !wire::trim_white_space(*file.share_dir).empty()) s.share_dir = *file.share_dir;
    // An address that does not parse leaves bind_addr empty, as if none were given.
    if (file.bind_addr) s.bind_addr = parse_ipv4(wire::trim_white_space(*file.bind_addr));
    s.allowed_devices = clean_device_rules(file.allowed_devices);
    s.blocked_devices = clean_device_rules(file.blocked_devices);
    s.internet_enabled = file.internet_enabled.value_or(true);
    if (file.rendezvous_server) {
        auto n = normalize_rendezvous_server(*file.rendezvous_server);
        // For InvalidServer nothing is assigned, which leaves the same state as naming no server.
        if (auto* text = std::get_if<std::optional<std::string>>(&n)) s.rendezvous_server = *text;
    }
    if (file.rendezvous_fingerprint) s.rendezvous_fingerprint = canonical_hex64(*file.rendezvous_fingerprint);
    return s;
}

namespace {

// Puts the backup's settings to use and writes them as the main file; the backup itself is not
// touched. If that write fails, the settings still serve this run. Restored comes after any PIN
// events from the repair.
Settings save_restored_settings(SettingsFile backup, const std::filesystem::path& data_dir,
                                std::vector<SettingsLoadEvent>& events, platform::protect::DataProtector& protector) {
    Settings s = normalize_settings(std::move(backup), events, protector);
    events.push_back(SettingsLoadEvent::Restored);
    if (auto w = write_main_settings_file(s, data_dir, protector); !w) {
        logs::log_line(logs::kAppLog, "geri yüklenen ayarlar yazılamadı: " + w.error());
    }
    return s;
}

}  // namespace

// Picks the settings to start with: the main file if it loads, then the backup, then the defaults.
// Only when the main file is gone or has been moved aside does it write a new one.
StartupSettings load_startup_settings(const std::filesystem::path& data_dir, platform::protect::DataProtector& protector,
                                      std::int64_t now_seconds) {
    StartupSettings out;
    const auto main_path = data_dir / kSettingsFile;
    const auto backup_path = data_dir / kSettingsBackup;

    // Decides whether the main file may be written further down: Damaged allows it, Unavailable
    // forbids it and sets main_file_unreadable.
    enum class Manner { Damaged, Unavailable } manner = Manner::Damaged;
    std::string reason;

    SettingsReadResult main = load_settings_file(main_path);
    if (auto* loaded = std::get_if<SettingsLoaded>(&main)) {
        out.settings = normalize_settings(std::move(loaded->file), out.events, protector);
        return out;
    }
    if (std::holds_alternative<SettingsMissing>(main)) {
        SettingsReadResult backup = load_settings_file(backup_path);
        if (auto* loaded = std::get_if<SettingsLoaded>(&backup)) {
            logs::log_line(logs::kAppLog, "ayar dosyası yok ama yedeği var; yedekten geri yüklendi");
            out.settings = save_restored_settings(std::move(loaded->file), data_dir, out.events, protector);
            return out;
        }
        if (std::holds_alternative<SettingsMissing>(backup)) {
            // With neither file there, this is a first run: no event, and nothing is written.
            out.settings = default_settings();
            return out;
        }
        // The backup is neither loaded nor missing here, so one of these two alternatives must be
        // held and std::get cannot throw.
        const std::string t = std::holds_alternative<SettingsDamaged>(backup) ? std::get<SettingsDamaged>(backup).text
                                                                             : std::get<SettingsUnavailable>(backup).text;
        reason = "dosya yok; yedek okunamadı: " + t;
        manner = Manner::Damaged;
    } else if (auto* damaged = std::get_if<SettingsDamaged>(&main)) {
        reason = damaged->text;
        // A negative clock value becomes 0, which keeps a second minus sign out of the name. If
        // the name is already taken, move_aside refuses and the branch below applies.
        const auto aside = with_suffix(main_path, ".bozuk-" + std::to_string(now_seconds < 0 ? 0 : now_seconds));
        if (auto moved = move_aside(main_path, aside); moved) {
            manner = Manner::Damaged;
        } else {
            // The damaged file is still in place: writing defaults now would destroy the only copy
            // of the user's settings, so it is treated like a file that cannot be read.
            logs::log_line(logs::kAppLog, "bozuk ayar dosyası kenara taşınamadı: " + moved.error());
            manner = Manner::Unavailable;
        }
    } else {
        reason = std::get<SettingsUnavailable>(main).text;
        manner = Manner::Unavailable;
    }

    logs::log_line(logs::kAppLog, "ayar dosyası okunamadı: " + reason);
    // When the main file was missing this is a second read of the backup, and a backup that has
    // become readable is still restored.
    SettingsReadResult backup = load_settings_file(backup_path);
    if (auto* loaded = std::get_if<SettingsLoaded>(&backup)) {
        if (manner == Manner::Damaged) {
            out.settings = save_restored_settings(std::move(loaded->file), data_dir, out.events, protector);
        } else {
            // The main file may be intact and only out of reach for now, so the backup is used in
            // memory without being written over it.
            out.settings = normalize_settings(std::move(loaded->file), out.events, protector);
            out.events.push_back(SettingsLoadEvent::Restored);
            out.main_file_unreadable = true;
        }
        return out;
    }
    out.settings = default_settings();
    // Marks the defaults as standing in for lost settings. Written to the main file below, the
    // mark is read back at the next start, since normalize_settings carries it over.
    out.settings.needs_review = true;
    if (manner == Manner::Damaged) {
        if (auto w = write_main_settings_file(out.settings, data_dir, protector); !w) {
            logs::log_line(logs::kAppLog, "ayar işareti yazılamadı: " + w.error());
        }
        out.events.push_back(SettingsLoadEvent::Damaged);
    } else {
        out.events.push_back(SettingsLoadEvent::Unavailable);
        out.main_file_unreadable = true;
    }
    return out;
}

}  // namespace ryn::app::settings
