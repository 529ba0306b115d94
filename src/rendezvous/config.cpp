/*
 * Decides from the user's settings whether a rendezvous server is used and which one. The switch
 * is looked at first, so with internet access off neither text is read or checked. Otherwise a
 * server text and a key text are picked and parsed as a pair, and a parse failure becomes
 * NotConfigured with its error dropped.
 */
#include "rendezvous/config.hpp"

#include "rendezvous/failures.hpp"
#include "wire/text_clean.hpp"

#ifndef RYN_RENDEZVOUS_SERVER
#define RYN_RENDEZVOUS_SERVER ""
#endif
#ifndef RYN_RENDEZVOUS_FINGERPRINT
#define RYN_RENDEZVOUS_FINGERPRINT ""
#endif

namespace ryn::rendezvous {

std::string_view default_rendezvous_server() { return RYN_RENDEZVOUS_SERVER; }
std::string_view default_rendezvous_fingerprint() { return RYN_RENDEZVOUS_FINGERPRINT; }

base::Result<RendezvousConfig, wire::TransportError> parse_rendezvous_config(std::string_view server,
                                                                           std::string_view key) {
    const auto trimmed_key = wire::trim_white_space(key);
    const auto trimmed_server = wire::trim_white_space(server);
    auto fingerprint = identity::parse_fingerprint_hex(trimmed_key);
    if (!fingerprint || trimmed_server.empty()) return base::Err{rendezvous_error(RvErrorKind::NotConfigured)};
    // The trimmed view points into the caller's text, so the server is copied. Host and port are
    // not split here; a malformed port shows up when connecting.
    return RendezvousConfig{std::string(trimmed_server), *fingerprint};
}

RendezvousSetting rendezvous_config_from_settings(const RendezvousSettings& settings) {
    if (!settings.internet_enabled) return {RendezvousSetting::Kind::Off, std::nullopt};
    // A text that is present but blank still counts as set, so it replaces the default and ends as
    // NotConfigured.
    const std::string_view server =
        settings.rendezvous_server ? std::string_view(*settings.rendezvous_server) : default_rendezvous_server();
    const std::string_view key =
        settings.rendezvous_fingerprint ? std::string_view(*settings.rendezvous_fingerprint) : default_rendezvous_fingerprint();
    auto config = parse_rendezvous_config(server, key);
    if (!config) return {RendezvousSetting::Kind::NotConfigured, std::nullopt};
    return {RendezvousSetting::Kind::Configured, std::move(*config)};
}

}  // namespace ryn::rendezvous
