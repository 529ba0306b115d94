/*
 * Turns a settings record into the text of the settings file. The access code is settled first,
 * because protecting its hash can fail and then no document is built. After that the fields are
 * added to an ordered JSON object, whose insertion order becomes the key order in the file.
 */
#include "app/settings/settings_writer.hpp"

#include <nlohmann/json.hpp>

namespace ryn::app::settings {

namespace {

using ojson = nlohmann::ordered_json;

ojson text_or_null(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Only the raw fingerprint, as lower-case hex, and the label are stored; display forms are derived
// when a view is made. An empty list gives "[]" because the value starts as an array, not as null.
ojson rules_json(const std::vector<DeviceRule>& rules) {
    ojson out = ojson::array();
    for (const DeviceRule& r : rules) {
        ojson o = ojson::object();
        o["fingerprint_hex"] = identity::encode_hex_lower(r.fingerprint);
        o["label"] = text_or_null(r.label);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

base::Result<std::string, std::string> write_settings_json(const Settings& s, platform::protect::DataProtector& protector) {
    // Remains null when no code is set, since neither branch below then applies.
    ojson pin = nullptr;
    if (const auto* hash = std::get_if<PinHash>(&s.pin)) {
        auto stored = identity::encode_stored_pin_hash(*hash, protector);
        if (!stored) return base::Err{std::move(stored).error()};
        pin = *stored;
    } else if (const auto* unreadable = std::get_if<PinUnreadable>(&s.pin)) {
        // Writes the unreadable stored value back unchanged, so saving some other setting does not
        // erase a code that could not be read this time.
        pin = unreadable->stored;
    }

    ojson doc = ojson::object();
    doc["port"] = s.port;
    doc["host_name"] = s.host_name;
    doc["viewer_name"] = s.viewer_name;
    doc["pin_protected"] = std::move(pin);
    ojson hosts = ojson::array();
    for (const KnownHost& h : s.known_hosts) {
        ojson o = ojson::object();
        o["fingerprint_hex"] = identity::encode_hex_lower(h.fingerprint);
        o["last_addr"] = h.last_addr;
        o["host_name"] = text_or_null(h.host_name);
        hosts.push_back(std::move(o));
    }
    doc["known_hosts"] = std::move(hosts);
    doc["monitor_index"] = s.monitor_index;
    doc["quality"] = quality_name(s.quality);
    doc["file_sharing"] = s.file_sharing;
    doc["share_dir"] = text_or_null(s.share_dir);
    doc["bind_addr"] = s.bind_addr ? ojson(ipv4_text(*s.bind_addr)) : ojson(nullptr);
    doc["allowlist_enabled"] = s.allowlist_enabled;
    doc["allowed_devices"] = rules_json(s.allowed_devices);
    doc["blocked_devices"] = rules_json(s.blocked_devices);
    ojson seen = ojson::array();
    // Order is kept: the viewers are written in the sequence in which the record holds them.
    for (const Fingerprint& v : s.seen_viewers) seen.push_back(identity::encode_hex_lower(v));
    doc["seen_viewers"] = std::move(seen);
    doc["internet_enabled"] = s.internet_enabled;
    doc["rendezvous_server"] = text_or_null(s.rendezvous_server);
    doc["rendezvous_fingerprint"] = text_or_null(s.rendezvous_fingerprint);
    doc["needs_review"] = s.needs_review;
    try {
        // Texts that are not valid UTF-8 cannot come from the reader; replace rather than fail.
        return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
    } catch (const std::exception& e) {
        // An exception while the text is built becomes an error value, so the caller has one
        // failure path for this and for the hash protection above.
        return base::Err{std::string(e.what())};
    }
}

}  // namespace ryn::app::settings
