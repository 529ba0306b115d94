/*
 * Builds the settings page's flat record from the stored settings and turns that record into JSON
 * text. make_settings_view does the deriving: access-code state becomes two flags, stored
 * fingerprints become display rows, and absent rendezvous values are filled from the built-in
 * defaults. write_settings_view_json only serialises the finished record, so the page receives
 * nothing of the settings that the view does not hold.
 */
#include "app/settings/settings_view.hpp"

#include <nlohmann/json.hpp>

#include "identity/fingerprint.hpp"
#include "rendezvous/config.hpp"

namespace ryn::app::settings {

namespace {

// Each row's three identity texts are derived afresh from the stored fingerprint and only the
// label is copied, so the texts cannot drift from the fingerprint. List order is kept.
std::vector<DeviceRow> rows_of(const std::vector<DeviceRule>& rules) {
    std::vector<DeviceRow> out;
    for (const DeviceRule& r : rules) {
        auto peer = identity::PeerIdentity::from_fingerprint(r.fingerprint);
        out.push_back(DeviceRow{std::move(peer.fingerprint_hex), std::move(peer.fingerprint_display), std::move(peer.device_id), r.label});
    }
    return out;
}

}  // namespace

SettingsView make_settings_view(const Settings& s, const std::optional<std::filesystem::path>& downloads_dir) {
    SettingsView v;
    v.port = s.port;
    v.host_name = s.host_name;
    v.viewer_name = s.viewer_name;
    // A stored code that cannot be read still counts as enabled: PinNone gives false/false, a
    // PinHash true/false, PinUnreadable true/true.
    v.pin_enabled = !std::holds_alternative<PinNone>(s.pin);
    v.pin_unreadable = std::holds_alternative<PinUnreadable>(s.pin);
    v.monitor_index = s.monitor_index;
    v.quality = s.quality;
    v.file_sharing = s.file_sharing;
    v.share_dir = s.share_dir;
    // Stays absent when the downloads folder is unknown, which the JSON then shows as null.
    if (downloads_dir) v.share_dir_default = (*downloads_dir / kDefaultShareFolderName).string();
    if (s.bind_addr) v.bind_addr = ipv4_text(*s.bind_addr);
    v.allowlist_enabled = s.allowlist_enabled;
    v.allowed_devices = rows_of(s.allowed_devices);
    v.blocked_devices = rows_of(s.blocked_devices);
    v.internet_enabled = s.internet_enabled;
    v.rendezvous_server = s.rendezvous_server.value_or(std::string(rendezvous::default_rendezvous_server()));
    v.rendezvous_fingerprint = s.rendezvous_fingerprint.value_or(std::string(rendezvous::default_rendezvous_fingerprint()));
    // One override is enough: with only a server stored, this is true while the fingerprint shown
    // is still the default.
    v.rendezvous_custom = s.rendezvous_server.has_value() || s.rendezvous_fingerprint.has_value();
    // Parses the effective values rather than the stored ones, so both assignments above must come
    // first.
    v.internet_configured = static_cast<bool>(rendezvous::parse_rendezvous_config(v.rendezvous_server, v.rendezvous_fingerprint));
    v.rendezvous_builtin = !rendezvous::default_rendezvous_server().empty();
    v.needs_review = s.needs_review;
    return v;
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order of
// the text. Moving a line moves the key.
std::string write_settings_view_json(const SettingsView& v) {
    using ojson = nlohmann::ordered_json;
    auto opt = [](const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(nullptr); };
    auto rows = [&](const std::vector<DeviceRow>& list) {
        ojson out = ojson::array();
        for (const DeviceRow& r : list) {
            ojson o = ojson::object();
            o["fingerprint_hex"] = r.fingerprint_hex;
            o["fingerprint_display"] = r.fingerprint_display;
            o["device_id"] = opt(r.device_id);
            o["label"] = opt(r.label);
            out.push_back(std::move(o));
        }
        return out;
    };
    ojson o = ojson::object();
    o["port"] = v.port;
    o["host_name"] = v.host_name;
    o["viewer_name"] = v.viewer_name;
    o["pin_enabled"] = v.pin_enabled;
    o["pin_unreadable"] = v.pin_unreadable;
    o["monitor_index"] = v.monitor_index;
    o["quality"] = quality_name(v.quality);
    o["file_sharing"] = v.file_sharing;
    o["share_dir"] = opt(v.share_dir);
    o["share_dir_default"] = opt(v.share_dir_default);
    o["bind_addr"] = opt(v.bind_addr);
    o["allowlist_enabled"] = v.allowlist_enabled;
    o["allowed_devices"] = rows(v.allowed_devices);
    o["blocked_devices"] = rows(v.blocked_devices);
    o["internet_enabled"] = v.internet_enabled;
    o["rendezvous_server"] = v.rendezvous_server;
    o["rendezvous_fingerprint"] = v.rendezvous_fingerprint;
    o["rendezvous_custom"] = v.rendezvous_custom;
    o["internet_configured"] = v.internet_configured;
    o["rendezvous_builtin"] = v.rendezvous_builtin;
    o["needs_review"] = v.needs_review;
    // Indent -1 gives a single line. The replace handler swaps invalid UTF-8 for U+FFFD, where the
    // default strict handler would throw.
    return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace ryn::app::settings
