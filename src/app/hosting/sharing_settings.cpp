#include "app/hosting/sharing_settings.hpp"

namespace ryn::app::hosting {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blocked_text(const settings::Settings& s, const std::string& text) {
    for (const auto& rule : s.blocked_devices) {
        if (rule.fingerprint_hex == text) return true;
    }
    return false;
}

}  // namespace

std::optional<identity::Fingerprint> fingerprint_from_hex64(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    identity::Fingerprint out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

DeviceSets device_sets_from(const settings::Settings& s) {
    DeviceSets out;
    for (const auto& rule : s.blocked_devices) {
        if (auto fp = fingerprint_from_hex64(rule.fingerprint_hex)) out.blocked.insert(*fp);
    }
    auto add_known = [&](const std::string& text) {
        if (is_blocked_text(s, text)) return;
        if (auto fp = fingerprint_from_hex64(text)) out.known.insert(*fp);
    };
    for (const auto& seen : s.seen_viewers) add_known(seen);
    for (const auto& rule : s.allowed_devices) add_known(rule.fingerprint_hex);
    if (s.allowlist_enabled) {
        out.allowed.emplace();
        for (const auto& rule : s.allowed_devices) {
            if (auto fp = fingerprint_from_hex64(rule.fingerprint_hex)) out.allowed->insert(*fp);
        }
    }
    return out;
}

SharingSettings sharing_settings_from(const settings::Settings& s, const std::optional<std::filesystem::path>& downloads_dir) {
    SharingSettings out;
    out.host_name = s.host_name;
    if (const auto* hash = std::get_if<identity::PinHash>(&s.pin)) out.access_code_hash = *hash;
    if (s.share_dir) {
        out.share_dir = std::filesystem::path(*s.share_dir);
        out.share_dir_chosen = true;
    } else if (downloads_dir) {
        out.share_dir = *downloads_dir / kDefaultShareFolder;
    }
    out.rendezvous = rendezvous::rendezvous_config_from_settings({s.internet_enabled, s.rendezvous_server, s.rendezvous_fingerprint});
    DeviceSets sets = device_sets_from(s);
    out.blocked = std::move(sets.blocked);
    out.known = std::move(sets.known);
    out.allowed = std::move(sets.allowed);
    out.monitor_index = s.monitor_index;
    out.port = s.port;
    out.bind_addr = s.bind_addr;
    out.file_sharing = s.file_sharing;
    out.quality = s.quality;
    return out;
}

}  // namespace ryn::app::hosting
