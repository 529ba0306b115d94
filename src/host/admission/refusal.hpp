#pragma once
// Why the host refused a connection, and what each refusal looks like on the wire: the Denied
// code and Turkish text the viewer shows, and the QUIC application close code.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "host/admission/attempt_limiter.hpp"
#include "base/host_time.hpp"

namespace ryn::host::admission {

namespace refusal {
struct Version { std::uint16_t version = 0; };
struct Busy { bool pending = false; };
struct PinRequired {};
struct PinFailed { std::optional<Lockout> lockout; };
struct PinLocked { Lockout lockout; };
struct Cooldown { base::Duration remaining{}; };
struct ConsentDenied {};
struct ConsentTimeout {};
struct Silent {};
struct Malformed {};
struct TooMany {};
struct NotAllowed {};
}  // namespace refusal

// The alternatives' order is the reason's number (0 version ... 11 not_allowed).
using RefusalReason = std::variant<refusal::Version, refusal::Busy, refusal::PinRequired, refusal::PinFailed,
                                   refusal::PinLocked, refusal::Cooldown, refusal::ConsentDenied,
                                   refusal::ConsentTimeout, refusal::Silent, refusal::Malformed, refusal::TooMany,
                                   refusal::NotAllowed>;

inline std::uint8_t refusal_number(const RefusalReason& r) { return static_cast<std::uint8_t>(r.index()); }
// Short code text of a reason, for logs and events ("version", "busy", ...).
const char* refusal_name(const RefusalReason& r);

struct RefusalWire {
    std::optional<std::uint16_t> denied_code;  // absent: no Denied message is sent (silent)
    std::string message;                       // Turkish text of the Denied message
    std::uint64_t close_code = 0;              // QUIC application close code
};

RefusalWire refusal_wire(const RefusalReason& reason);

// Wait text for a duration: "{} saniye" up to 90 s, "yaklaşık {} dakika" up to 5400 s, else
// "yaklaşık {} saat"; partial seconds, minutes and hours round up, and never below 1 second.
std::string format_wait_duration(base::Duration d);

}  // namespace ryn::host::admission
