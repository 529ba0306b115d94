#pragma once
// Which rendezvous server this computer uses, if any: the user's three settings turned into off,
// not configured, or a server address text with the fingerprint its key must have.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "identity/fingerprint.hpp"
#include "wire/transport_error.hpp"

namespace ryn::rendezvous {

// The server's address ("name:port", resolved only when connecting) and its pinned key.
struct RendezvousConfig {
    std::string server;
    identity::Fingerprint fingerprint{};
    friend bool operator==(const RendezvousConfig&, const RendezvousConfig&) = default;
};

// Default port of a rendezvous server.
inline constexpr unsigned short kRendezvousDefaultPort = 47625;

// The publisher's server and the digest of its key, given to the build (CMake cache variables
// RYN_RENDEZVOUS_SERVER and RYN_RENDEZVOUS_FINGERPRINT); used when the user has set neither. A
// build given none has no server of its own: both are empty, so until the user enters a server
// and its key in Settings the rendezvous setting is "not configured" and nothing is tried.
std::string_view default_rendezvous_server();
std::string_view default_rendezvous_fingerprint();

// The settings this reads; an absent text means "use the default".
struct RendezvousSettings {
    bool internet_enabled = false;
    std::optional<std::string> rendezvous_server;
    std::optional<std::string> rendezvous_fingerprint;
};

struct RendezvousSetting {
    enum class Kind { Off, NotConfigured, Configured };
    Kind kind = Kind::Off;
    std::optional<RendezvousConfig> config;  // present exactly for Configured
};

// Trims both texts; the key must be 64 hex digits of either case, the server text not empty.
// Anything else is `rv_not_configured` (which text failed is not said).
base::Result<RendezvousConfig, wire::TransportError> parse_rendezvous_config(std::string_view server,
                                                                           std::string_view key);

RendezvousSetting rendezvous_config_from_settings(const RendezvousSettings& settings);

}  // namespace ryn::rendezvous
