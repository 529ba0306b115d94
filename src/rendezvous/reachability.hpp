#pragma once
// Whether this computer can be reached from the internet by its device number right now, and
// if not why, as the user reads it; and this computer's IPv4 addresses with their adapter names.

#include <optional>
#include <string>
#include <vector>

#include "rendezvous/config.hpp"
#include "rendezvous/registration.hpp"

namespace ryn::rendezvous {

struct InternetState {
    std::string state;                  // "off", "connecting", "registered", "offline"
    std::optional<std::string> reason;  // off: "disabled", "not_configured", "host_stopped"; offline: a code
    std::string message;
    std::optional<std::string> public_addr;
    bool available = false;
    friend bool operator==(const InternetState&, const InternetState&) = default;
};

InternetState build_internet_state(const RendezvousSetting& setting, bool sharing_running,
                                   const std::optional<RegistrationState>& registration);

struct LocalAddress {
    std::string ip;    // dotted IPv4
    std::string name;  // the adapter's name; empty when the system gives none
    friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

// One interface address as the system lists it.
struct InterfaceEntry {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::optional<asio::ip::address> address;
};

// Up, non-loopback adapters' IPv4 addresses, without 0.0.0.0, 169.254/16 and 127/8, sorted by
// their text, each listed once under the first adapter that reported it.
std::vector<LocalAddress> local_addresses_from(const std::vector<InterfaceEntry>& entries);

// The same from the system's interface list (getifaddrs); every failure gives an empty list.
std::vector<LocalAddress> list_local_addresses();

}  // namespace ryn::rendezvous
