#pragma once
// What the rendezvous server says: one event per frame, a one-entry map from the event's name to
// its record. Records come as maps (fields in any order, unknown keys skipped) or as arrays in
// field order. The decoder checks form only; what the values mean is the consumers' business.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identity/fingerprint.hpp"
#include "rendezvous/protocol.hpp"
#include "wire/cbor/reader.hpp"

namespace ryn::rendezvous {

using RelayToken = std::array<std::uint8_t, 16>;

enum class RegisterError : std::uint8_t { IdInUse, Version, ServerFull };
enum class LookupError : std::uint8_t { NotFound, RateLimited, Version, Invalid };
enum class RelayError : std::uint8_t { Full, UnknownSession, PeerGone, PeerBusy, Disabled };

std::string_view register_error_name(RegisterError e) noexcept;
std::string_view lookup_error_name(LookupError e) noexcept;
std::string_view relay_error_name(RelayError e) noexcept;

struct Registered {
    std::string device_id;
    SocketAddress observed_addr;
    friend bool operator==(const Registered&, const Registered&) = default;
};
struct RegisterFailed {
    RegisterError reason{};
    friend bool operator==(const RegisterFailed&, const RegisterFailed&) = default;
};
struct Peer {
    std::uint64_t session_id = 0;
    identity::Fingerprint host_fingerprint{};
    SocketAddress host_addr;
    std::vector<SocketAddress> host_local_addrs;
    friend bool operator==(const Peer&, const Peer&) = default;
};
struct LookupFailed {
    LookupError reason{};
    friend bool operator==(const LookupFailed&, const LookupFailed&) = default;
};
struct Incoming {
    std::uint64_t session_id = 0;
    identity::Fingerprint viewer_fingerprint{};
    std::string viewer_id;
    SocketAddress viewer_addr;
    friend bool operator==(const Incoming&, const Incoming&) = default;
};
struct RelayGrant {
    std::uint64_t session_id = 0;
    std::uint16_t relay_port = 0;
    RelayToken token{};
    friend bool operator==(const RelayGrant&, const RelayGrant&) = default;
};
struct RelayUnavailable {
    std::uint64_t session_id = 0;
    RelayError reason{};
    friend bool operator==(const RelayUnavailable&, const RelayUnavailable&) = default;
};
struct Pong {
    SocketAddress observed_addr;
    friend bool operator==(const Pong&, const Pong&) = default;
};

using RvEvent = std::variant<Registered, RegisterFailed, Peer, LookupFailed, Incoming, RelayGrant, RelayUnavailable, Pong>;

// The event's name as it travels ("Registered", ..., "Pong").
std::string_view rv_event_name(const RvEvent& event) noexcept;

// Decodes the first item of one frame's payload. Pure; bytes after the item are not looked at.
wire::cbor::Decoded<RvEvent> read_rv_event(std::span<const std::uint8_t> payload);

}  // namespace ryn::rendezvous
