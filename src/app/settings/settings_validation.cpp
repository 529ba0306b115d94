/*
 * Checks settings entered by the user, applies them to the shared record and saves them, and words
 * the audit entry for the change. validate_and_save_settings edits a private copy, so a rejected
 * field leaves the store as it was; only a complete copy is put in the store and written out. If
 * writing fails, the previous record is put back under the same lock. The outcome carries the old
 * and new records and the PIN flag, which are the inputs settings_change_detail needs.
 */
#include "app/settings/settings_validation.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "logs/text_log.hpp"
#include "app/settings/settings_load.hpp"
#include "identity/access_code.hpp"
#include "rendezvous/config.hpp"
#include "wire/text_clean.hpp"
#include "base/wipe.hpp"

namespace ryn::app::settings {

namespace {

using wire::CommandError;

CommandError err(const char* kind, std::string message) { return CommandError{kind, std::move(message)}; }

// "Leave it empty" only helps when this build carries a server of its own; a build without one
// says so, and that the user's own server has to be entered.
constexpr std::string_view kNoBuiltinServerText =
    "Bu sürümle gelen bir bağlantı sunucusu yok: internetten bağlanmak için kullanacağınız sunucunun adresini ve "
    "parmak izini yazın.";

bool has_builtin_server() { return !rendezvous::default_rendezvous_server().empty(); }

std::string invalid_server_text() {
    // The opening text has no full stop because both endings below continue or close the sentence.
    std::string text = "Sunucu adresi anlaşılamadı. Adresi \"ad:port\" biçiminde yazın (ör. baglanti.ornek.com.tr:47625)";
    if (has_builtin_server()) return text + " ya da uygulamayla gelen sunucuyu kullanmak için boş bırakın.";
    return text + ". " + std::string(kNoBuiltinServerText);
}

std::string invalid_server_fingerprint_text() {
    std::string text = "Sunucu parmak izi 64 karakter olmalı (0-9 ve a-f). Size verilen değeri eksiksiz yapıştırın";
    if (has_builtin_server()) return text + " ya da uygulamayla gelen sunucu için boş bırakın.";
    return text + ". " + std::string(kNoBuiltinServerText);
}

const char* const kPinForm =
    "Erişim kodu 6 rakam ya da 8-64 karakter uzunluğunda harf ve rakam olmalı (Türkçe harf, boşluk ve işaret "
    "kullanılamaz).";
const char* const kInternal = "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin.";
const char* const kSaveFailed =
    "Ayarlar kaydedilemedi. Diskte boş yer olduğunu ve bu klasöre yazma izninizin bulunduğunu kontrol edin.";

// Length decides the rule: six characters must all be digits, 8 to 64 may mix ASCII letters and
// digits, and seven is never valid. So "123456" and "abcd1234" pass while "12345a" and "1234567"
// fail. Letters outside ASCII fail because their UTF-8 bytes lie outside these ranges.
bool pin_form_ok(std::span<const std::uint8_t> code) {
    auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
    auto alnum = [&](std::uint8_t c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (code.size() == 6) return std::all_of(code.begin(), code.end(), digit);
    if (code.size() >= 8 && code.size() <= 64) return std::all_of(code.begin(), code.end(), alnum);
    return false;
}

// Refuses the whole list if one fingerprint is unreadable, so the user learns of it instead of
// finding the device dropped. The size is checked before duplicates are removed, so repeated
// entries count toward the limit.
base::Result<std::vector<DeviceRule>, CommandError> validate_device_rules(const std::vector<DeviceRuleText>& rules) {
    if (rules.size() > kMaxDeviceRules) return base::Err{err("invalid", "Listede çok fazla cihaz var.")};
    for (const DeviceRuleText& r : rules) {
        if (!identity::read_fingerprint_argument(r.fingerprint_hex)) {
            return base::Err{err("invalid", "Listedeki cihazlardan birinin kimlik bilgisi geçersiz.")};
        }
    }
    return clean_device_rules(rules);
}

}  // namespace

std::vector<std::array<std::uint8_t, 4>> local_ipv4_addresses() {
    std::vector<std::array<std::uint8_t, 4>> out;
    ifaddrs* list = nullptr;
    // A failed query yields an empty list, which looks the same to the caller as a machine without
    // IPv4 addresses.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface can be listed without an address, so the null test has to come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr.s_addr);
        out.push_back({b[0], b[1], b[2], b[3]});
    }
    ::freeifaddrs(list);
    return out;
}

// Fields absent from the input keep their current values. Every error return before the store is
// assigned leaves both memory and disk unchanged.
base::Result<SettingsSaveOutcome, CommandError> validate_and_save_settings(SettingsStore& store, const SettingsInput& in,
                                                                     const base::SecretBytes* new_pin,
                                                                     const SystemFacts& facts,
                                                                     const ShareDirContext& share_context) {
    // The access code, hashed before any lock is taken.
    enum class PinChange { Keep, Remove, Set } change = PinChange::Keep;
    PinHash new_hash;
    // A null pointer keeps the current code, an empty buffer removes it, and anything else is
    // hashed to become the new one.
    if (new_pin != nullptr) {
        const std::span<const std::uint8_t> code(new_pin->data(), new_pin->size());
        if (code.empty()) {
            change = PinChange::Remove;
        } else {
            if (!pin_form_ok(code)) return base::Err{err("invalid_pin", kPinForm)};
            new_hash.salt.resize(identity::kPinSaltSize);
            // A new random salt for each change means that setting the same code again still
            // stores a different hash.
            randombytes_buf(new_hash.salt.data(), new_hash.salt.size());
            auto derived = identity::derive_pin_hash(code, new_hash.salt, identity::kPinLogN, identity::kPinR,
                                                     identity::kPinP);
            if (!derived) {
                // A format error is something the user can correct, so it gets the same answer as
                // the check above; other failures are logged in detail and shown only as an
                // internal error.
                if (derived.error().kind == identity::PinErrorKind::Format) return base::Err{err("invalid_pin", kPinForm)};
                logs::log_line(logs::kAppLog, "iç hata: " + identity::describe_pin_error(derived.error()));
                return base::Err{err("internal", kInternal)};
            }
            new_hash.hash.assign(derived->begin(), derived->end());
            // The temporary result is wiped once copied; new_hash holds the copy that goes into
            // the record.
            base::wipe(derived->data(), derived->size());
            change = PinChange::Set;
        }
    }

    // Held from the first read to the end of the save, so a change made by another holder of the
    // mutex cannot be overwritten by a stale copy.
    std::lock_guard lock(store.mutex());
    const Settings previous = store.settings();
    Settings s = previous;

    if (in.port) {
        // Tested before narrowing to 16 bits, where 65536 would turn into port 0.
        if (*in.port < 1 || *in.port > 65535) {
            return base::Err{err("invalid_port", "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.")};
        }
        s.port = static_cast<std::uint16_t>(*in.port);
    }
    // A missing or blank name keeps the current one, so a name cannot be cleared this way. Text
    // that has content but loses all of it in cleaning is reported as an error.
    auto take_name = [](const std::optional<std::string>& given, std::string& field, const char* message)
        -> base::Status<CommandError> {
        if (!given) return base::ok;
        const std::string_view trimmed = wire::trim_white_space(*given);
        if (trimmed.empty()) return base::ok;
        std::string cleaned = wire::sanitize_display_text(trimmed, 64);
        if (cleaned.empty()) return base::Err{err("invalid", message)};
        field = std::move(cleaned);
        return base::ok;
    };
    if (auto r = take_name(in.host_name, s.host_name, "Bilgisayar adı geçerli değil."); !r) return base::Err{r.error()};
    if (auto r = take_name(in.viewer_name, s.viewer_name, "Görünen adınız geçerli değil."); !r) return base::Err{r.error()};
    if (in.monitor_index) {
        if (*in.monitor_index < 0 || *in.monitor_index > 4294967295LL) {
            return base::Err{err("invalid_monitor", "Seçilen ekran bu bilgisayarda yok.")};
        }
        const auto index = static_cast<std::uint64_t>(*in.monitor_index);
        // With two monitors, 0 and 1 pass and 2 is refused. When no monitor is reported, 0 is
        // still accepted so that the other settings can be saved.
        if (index >= facts.monitor_count && !(index == 0 && facts.monitor_count == 0)) {
            return base::Err{err("invalid_monitor", "Seçilen ekran bu bilgisayarda yok. Listeden başka bir ekran seçin.")};
        }
        s.monitor_index = static_cast<std::uint32_t>(index);
    }
    if (in.quality) s.quality = *in.quality;
    if (in.file_sharing) s.file_sharing = *in.file_sharing;
    if (in.share_dir) {
        // Blank text removes the shared folder. Otherwise the value returned by the validation is
        // stored, not the text as typed.
        if (wire::trim_white_space(*in.share_dir).empty()) {
            s.share_dir.reset();
        } else {
            auto accepted = validate_share_dir(*in.share_dir, share_context);
            if (!accepted) return base::Err{accepted.error()};
            s.share_dir = *accepted;
        }
    }
    if (in.bind_addr) {
        const std::string_view t = wire::trim_white_space(*in.bind_addr);
        if (t.empty() || t == "0.0.0.0") {
            s.bind_addr.reset();
        } else {
            auto addr = parse_ipv4(t);
            if (!addr) {
                return base::Err{err("invalid", "Paylaşım adresi geçerli bir IPv4 adresi olmalı (ör. 192.168.1.20).")};
            }
            const auto& a = *addr;
            // Multicast addresses and the limited broadcast address cannot serve as a local
            // listening address.
            if ((a[0] >= 224 && a[0] <= 239) || a == std::array<std::uint8_t, 4>{255, 255, 255, 255}) {
                return base::Err{err("invalid", "Bu adres paylaşım için kullanılamaz.")};
            }
            if (a[0] != 127 && std::find(facts.local_ipv4.begin(), facts.local_ipv4.end(), a) == facts.local_ipv4.end()) {
                return base::Err{err("invalid_bind",
                               "Seçilen paylaşım adresi şu anda bu bilgisayarda yok. Listeden bir adres seçin ya da "
                               "\"tüm ağ bağlantıları\"nı kullanın.")};
            }
            s.bind_addr = a;
        }
    }
    if (in.allowed_devices) {
        auto rules = validate_device_rules(*in.allowed_devices);
        if (!rules) return base::Err{rules.error()};
        s.allowed_devices = std::move(*rules);
    }
    if (in.blocked_devices) {
        auto rules = validate_device_rules(*in.blocked_devices);
        if (!rules) return base::Err{rules.error()};
        s.blocked_devices = std::move(*rules);
    }
    if (in.allowlist_enabled) s.allowlist_enabled = *in.allowlist_enabled;
    if (in.internet_enabled) s.internet_enabled = *in.internet_enabled;
    if (in.rendezvous_server) {
        auto n = normalize_rendezvous_server(*in.rendezvous_server);
        if (std::holds_alternative<InvalidServer>(n)) {
            return base::Err{err("invalid_server", invalid_server_text())};
        }
        // The inner optional may be empty, which clears the stored server; that is different from
        // InvalidServer, handled above.
        s.rendezvous_server = std::get<std::optional<std::string>>(n);
    }
    if (in.rendezvous_fingerprint) {
        if (wire::trim_white_space(*in.rendezvous_fingerprint).empty()) {
            s.rendezvous_fingerprint.reset();
        } else {
            auto fp = canonical_hex64(*in.rendezvous_fingerprint);
            if (!fp) {
                return base::Err{err("invalid_server", invalid_server_fingerprint_text())};
            }
            // The built-in fingerprint is stored as not set rather than as a fixed copy. The
            // comparison relies on canonical_hex64 having lowered the case.
            if (*fp == rendezvous::default_rendezvous_fingerprint()) {
                s.rendezvous_fingerprint.reset();
            } else {
                s.rendezvous_fingerprint = *fp;
            }
        }
    }
    // A device on both lists is only blocked.
    std::set<Fingerprint> blocked;
    for (const auto& r : s.blocked_devices) blocked.insert(r.fingerprint);
    // Works on the merged lists, even if the input changed only one. It must run before the check
    // below: if the sole allowed device is also blocked, the allow list becomes empty and the save
    // is refused.
    std::erase_if(s.allowed_devices, [&](const DeviceRule& r) { return blocked.count(r.fingerprint) != 0; });
    if (s.allowlist_enabled && s.allowed_devices.empty()) {
        return base::Err{err("invalid_allowlist",
                       "\"Yalnızca izin verilen cihazlar\" seçeneği için listeye en az bir cihaz ekleyin; yoksa bu "
                       "bilgisayara kimse bağlanamaz.")};
    }
    if (change == PinChange::Remove) s.pin = PinNone{};
    if (change == PinChange::Set) s.pin = new_hash;
    // A successful explicit save settles the pending review; if writing fails, restoring the
    // previous record brings the flag back too.
    s.needs_review = false;

    // Memory is updated before the file, but the lock keeps other holders of the mutex from seeing
    // the new values until the save has succeeded or been undone.
    store.settings() = s;
    if (auto saved = store.save_locked(s, SaveKind::Explicit); !saved) {
        store.settings() = previous;
        logs::log_line(logs::kAppLog, "ayarlar kaydedilemedi: " + saved.error());
        return base::Err{err("settings_save", kSaveFailed)};
    }
    // The last member reflects the request, not a comparison: entering the same code again still
    // counts as a change.
    return SettingsSaveOutcome{previous, s, change != PinChange::Keep};
}

// Stores a port chosen outside the settings page. Because the save is implicit, it can succeed
// without touching an unreadable main file, and the new port then lives in memory only.
base::Status<CommandError> save_port_setting(SettingsStore& store, std::uint16_t port) {
    std::lock_guard lock(store.mutex());
    // An unchanged port returns early and avoids a needless write.
    if (store.settings().port == port) return base::ok;
    const Settings previous = store.settings();
    Settings s = previous;
    s.port = port;
    store.settings() = s;
    if (auto saved = store.save_locked(s, SaveKind::Implicit); !saved) {
        // Putting the old port back keeps memory in line with the file after a failed write.
        store.settings() = previous;
        logs::log_line(logs::kAppLog, "ayarlar kaydedilemedi: " + saved.error());
        return base::Err{err("settings_save", kSaveFailed)};
    }
    return base::ok;
}

// Joins one phrase per covered change. Enabling internet access and setting port 5000 gives
// "internet üzerinden bağlantı açıldı · bağlantı noktası 5000 olarak değiştirildi". Changes to
// other fields, such as names or device lists, add nothing, so nullopt does not prove that the
// records are equal.
std::optional<std::string> settings_change_detail(const Settings& previous, const Settings& current, bool pin_changed) {
    std::vector<std::string> parts;
    if (pin_changed) {
        parts.push_back(std::holds_alternative<PinNone>(current.pin) ? "erişim kodu kaldırıldı" : "erişim kodu belirlendi");
    }
    if (previous.internet_enabled != current.internet_enabled) {
        parts.push_back(current.internet_enabled ? "internet üzerinden bağlantı açıldı"
                                                 : "internet üzerinden bağlantı kapatıldı");
    }
    if (previous.rendezvous_server != current.rendezvous_server ||
        previous.rendezvous_fingerprint != current.rendezvous_fingerprint) {
        // Server and fingerprint share one phrase, and the new values are not written into it.
        parts.push_back("bağlantı sunucusu ayarı değiştirildi");
    }
    // A record of a change should say what changed; these two are the changes users make most.
    if (previous.file_sharing != current.file_sharing) {
        parts.push_back(current.file_sharing ? "dosya paylaşımı açıldı" : "dosya paylaşımı kapatıldı");
    }
    if (previous.port != current.port) {
        parts.push_back("bağlantı noktası " + std::to_string(current.port) + " olarak değiştirildi");
    }
    if (parts.empty()) return std::nullopt;
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += " · " + parts[i];
    return out;
}

void write_settings_audit(audit::AuditLog& audit, const std::optional<std::string>& detail, bool confirmed) {
    // The change row is written even without a detail text; a confirmation adds a second row of
    // its own.
    audit::audit_insert(audit, audit::AuditRowInput{"ayarlar_degisti", "uygulama", std::nullopt, std::nullopt, detail});
    if (confirmed) audit::audit_insert(audit, audit::AuditRowInput{"ayarlar_onaylandi", "uygulama", std::nullopt, std::nullopt, std::nullopt});
}

}  // namespace ryn::app::settings
