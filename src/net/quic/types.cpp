/*
 * Turns transport error codes and close reasons into one-line English texts. describe() picks the
 * wording by kind, and uses transport_error_name for the two kinds that carry a transport code.
 */
#include "net/quic/types.hpp"

#include <cstdio>

namespace ryn::net::quic {

std::string transport_error_name(std::uint64_t code) {
    // The position is the code, so the order matters: index 0x2 is CONNECTION_REFUSED and 0xb is
    // INVALID_TOKEN.
    static const char* const names[] = {
        "NO_ERROR",          "INTERNAL_ERROR",          "CONNECTION_REFUSED",     "FLOW_CONTROL_ERROR",
        "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",     "FINAL_SIZE_ERROR",       "FRAME_ENCODING_ERROR",
        "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
        "APPLICATION_ERROR", "CRYPTO_BUFFER_EXCEEDED",  "KEY_UPDATE_ERROR",       "AEAD_LIMIT_REACHED",
        "NO_VIABLE_PATH"};
    if (code < sizeof names / sizeof names[0]) return names[code];
    // The low byte is the TLS alert: 0x12a gives "CRYPTO_ERROR (TLS alert 42)".
    if (code >= 0x100 && code <= 0x1ff) return "CRYPTO_ERROR (TLS alert " + std::to_string(code - 0x100) + ")";
    // The longest text is 18 characters of prefix, 16 hex digits and the terminator, 35 bytes in
    // all.
    char buf[40];
    std::snprintf(buf, sizeof buf, "transport error 0x%llx", static_cast<unsigned long long>(code));
    return buf;
}

std::string CloseReason::describe() const {
    // An empty reason adds nothing, not even the brackets.
    auto with_reason = [this](std::string s) {
        if (!reason.empty()) s += " (" + reason + ")";
        return s;
    };
    switch (kind) {
        case CloseKind::application: return with_reason("closed by peer: application error " + std::to_string(code));
        case CloseKind::transport: return with_reason("closed by peer: " + transport_error_name(code));
        case CloseKind::idle_timeout: return "timed out";
        case CloseKind::stateless_reset: return "reset by peer";
        case CloseKind::local: return "closed";
        case CloseKind::version_mismatch: return "peer doesn't implement any supported version";
        case CloseKind::local_error: return with_reason("connection failed: " + transport_error_name(code));
    }
    return "closed";
}

}  // namespace ryn::net::quic
