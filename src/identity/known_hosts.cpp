/*
 * Keeps the list of known hosts in order: cleans entries loaded as text, turns them into display
 * rows, writes the rows as JSON and removes a host. A fingerprint in byte form identifies a host,
 * and the texts in a row are derived from it each time. Removal works on the shared settings
 * record under its lock and restores that record if saving fails.
 */
#include "identity/known_hosts.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "wire/text_clean.hpp"

namespace ryn::identity {

KnownHostView KnownHostView::from_known_host(const KnownHost& host) {
    auto peer = PeerIdentity::from_fingerprint(host.fingerprint);
    KnownHostView view;
    view.device_id = std::move(peer.device_id);
    view.fingerprint_hex = std::move(peer.fingerprint_hex);
    view.fingerprint_display = std::move(peer.fingerprint_display);
    view.last_addr = host.last_addr;
    view.host_name = host.host_name;
    return view;
}

std::vector<KnownHostView> known_host_views(const std::vector<KnownHost>& hosts) {
    std::vector<KnownHostView> views;
    views.reserve(hosts.size());
    for (const auto& h : hosts) views.push_back(KnownHostView::from_known_host(h));
    return views;
}

std::string write_known_host_views_json(const std::vector<KnownHostView>& views) {
    auto rows = nlohmann::ordered_json::array();
    for (const auto& v : views) {
        nlohmann::ordered_json row;
        row["device_id"] = v.device_id ? nlohmann::ordered_json(*v.device_id) : nlohmann::ordered_json(nullptr);
        row["fingerprint_hex"] = v.fingerprint_hex;
        row["fingerprint_display"] = v.fingerprint_display;
        row["last_addr"] = v.last_addr;
        row["host_name"] = v.host_name ? nlohmann::ordered_json(*v.host_name) : nlohmann::ordered_json(nullptr);
        rows.push_back(std::move(row));
    }
    // Indent -1 gives compact output, and non-ASCII text is written as it is. The replace handler
    // substitutes invalid UTF-8, for example in a host name, where the default handler would
    // throw.
    return rows.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

const CommandError kSaveFailed{
    "settings_save",
    "Ayarlar kaydedilemedi. Diskte boş yer olduğunu ve bu klasöre yazma izninizin bulunduğunu kontrol edin."};

}  // namespace

base::Result<std::vector<KnownHostView>, CommandError> remove_known_host_blocking(SettingsAccess& app,
                                                                            const Fingerprint& fingerprint) {
    // Held through the save and the log call. std::mutex is not recursive, so neither
    // save_settings nor log_line may lock settings_mutex() again.
    std::lock_guard lock(app.settings_mutex());
    Settings& settings = app.settings();
    // A full copy, because the entries are erased in the live record before the save is known to
    // have worked.
    Settings rollback = settings;
    std::erase_if(settings.known_hosts, [&](const KnownHost& h) { return h.fingerprint == fingerprint; });
    auto rows = known_host_views(settings.known_hosts);
    if (auto saved = app.save_settings(settings); !saved) {
        settings = std::move(rollback);
        // The detailed reason goes to the log only; the caller gets the fixed kSaveFailed text.
        app.log_line("uygulama.log", "ayarlar kaydedilemedi: " + saved.error());
        return base::Err{kSaveFailed};
    }
    return rows;
}

std::vector<KnownHost> clean_known_hosts(std::vector<KnownHostText> hosts) {
    std::vector<KnownHost> out;
    std::set<Fingerprint> kept;
    for (auto& h : hosts) {
        auto fp = read_fingerprint_argument(h.fingerprint_hex);
        // The set holds bytes, not text, so the same fingerprint in upper and lower case counts as
        // a duplicate. The first entry wins, with its address and name.
        if (!fp || !kept.insert(*fp).second) continue;
        out.push_back(KnownHost{*fp, std::move(h.last_addr), std::move(h.host_name)});
    }
    return out;
}

std::optional<Fingerprint> read_fingerprint_argument(std::string_view argument) {
    // Only the ends are trimmed; a space between digits still makes the text invalid.
    return parse_fingerprint_hex(wire::trim_white_space(argument));
}

}  // namespace ryn::identity
