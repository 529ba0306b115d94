#pragma once
// The one error value of the session transport: framing, encoding and decoding of control
// messages, connection set-up, TLS and identity checks, a host's refusals and rendezvous failures.
// Every error has a kind and, for most kinds, a text given by the code that raised it. From it we
// derive a stable code for programs, a Turkish display text, a Turkish user message and (for
// rendezvous failures only) a technical detail.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace ryn::wire {

// Declaration order is part of the contract (numbered 0..13).
enum class TransportErrorKind : std::uint8_t {
    Io = 0,
    Bind,
    Connect,
    Tls,
    Cert,
    Protocol,
    Denied,
    Closed,
    Timeout,
    Unexpected,
    HostKeyMismatch,
    IdentityUnconfirmed,
    Cancelled,
    Rendezvous,
};

// A host's refusal kind; the numbers are the refusal codes of the `Denied` record.
enum class DenyKind : std::uint8_t {
    Denied = 0,
    Version = 1,
    Busy = 2,
    PinRequired = 3,
    PinFailed = 4,
    PinLocked = 5,
    Cooldown = 6,
    ConsentDenied = 7,
    ConsentTimeout = 8,
    NotAllowed = 9,
    TooMany = 10,
};

// Code text of a refusal kind ("denied", "version", ..., "too_many").
std::string_view deny_kind_code(DenyKind kind) noexcept;
// Refusal codes 1..10 map to the kind of the same number, every other code to `Denied`.
DenyKind deny_kind_from_code(std::uint16_t code) noexcept;

enum class RvErrorKind : std::uint8_t {
    NotConfigured = 0,
    Unreachable,
    ServerIdentity,
    HostOffline,
    RateLimited,
    InvalidId,
    BadAnswer,
    Version,
    NoRoute,
    RelayUnavailable,
    IdInUse,
    ServerFull,
};

inline constexpr std::size_t kRvErrorKindCount = 12;

// Code text of a rendezvous failure kind ("rv_not_configured", ...).
std::string_view rv_error_kind_code(RvErrorKind kind) noexcept;
// The fixed Turkish user sentence of a rendezvous failure kind.
std::string_view rv_error_sentence(RvErrorKind kind) noexcept;
// Recovers the kind from its exact sentence; none for any other text.
std::optional<RvErrorKind> rv_error_kind_from_sentence(std::string_view sentence) noexcept;

// Separates a rendezvous error's sentence from its technical detail: a line feed, "Ayrıntı", a
// colon and a blank (12 bytes in UTF-8).
inline constexpr std::string_view kRvDetailMarker = "\nAyr\xC4\xB1nt\xC4\xB1: ";

class TransportError {
public:
    // One constructor per kind; every text is stored unchanged.
    static TransportError io(std::string text);
    static TransportError bind(std::string text);
    static TransportError connect(std::string text);
    static TransportError tls(std::string text);
    static TransportError cert(std::string text);
    static TransportError protocol(std::string text);
    static TransportError denied(DenyKind kind, std::string text);
    static TransportError closed(std::string text);
    static TransportError timeout(std::string text);
    static TransportError unexpected(std::string text);
    // `fingerprint`: the SHA-256 of the key the other end presented, when known.
    static TransportError host_key_mismatch(std::optional<std::array<std::uint8_t, 32>> fingerprint = std::nullopt);
    static TransportError identity_unconfirmed();
    static TransportError cancelled();
    static TransportError rendezvous(RvErrorKind kind, std::string text);

    TransportErrorKind kind() const noexcept { return kind_; }
    // The kind's own text (empty for the kinds without one).
    const std::string& text() const noexcept { return text_; }
    bool has_text() const noexcept { return has_text_; }
    // Only meaningful for Denied and Rendezvous respectively.
    DenyKind deny_kind() const noexcept { return deny_; }
    RvErrorKind rv_kind() const noexcept { return rv_; }
    // HostKeyMismatch: the presented fingerprint when the raiser knew it.
    const std::optional<std::array<std::uint8_t, 32>>& fingerprint() const noexcept { return fingerprint_; }

    // Set by the frame readers on every failure: the receive stream is left inside a frame (or
    // has ended) and no later frame can be found on it, so the caller must close it. A decoding
    // failure of a payload that was read whole never sets it: the caller may read the next frame.
    bool leaves_stream_mid_frame() const noexcept { return mid_frame_; }
    TransportError&& mark_stream_mid_frame() && noexcept {
        mid_frame_ = true;
        return std::move(*this);
    }

    // Two errors are equal when kind, sub-kind, text and fingerprint are; the stream mark is not
    // compared.
    friend bool operator==(const TransportError& a, const TransportError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.has_text_ == b.has_text_ && a.fingerprint_ == b.fingerprint_ &&
               (a.kind_ != TransportErrorKind::Denied || a.deny_ == b.deny_) &&
               (a.kind_ != TransportErrorKind::Rendezvous || a.rv_ == b.rv_);
    }

private:
    TransportError(TransportErrorKind kind, std::string text, bool has_text)
        : kind_(kind), has_text_(has_text), text_(std::move(text)) {}

    TransportErrorKind kind_;
    DenyKind deny_ = DenyKind::Denied;
    RvErrorKind rv_ = RvErrorKind::NotConfigured;
    bool has_text_ = false;
    bool mid_frame_ = false;
    std::string text_;
    std::optional<std::array<std::uint8_t, 32>> fingerprint_;
};

struct TransportErrorReport {
    std::string message;    // the user message
    std::string technical;  // code, ": ", then the detail if any, else the display text
    bool slow_retry = false;

    friend bool operator==(const TransportErrorReport&, const TransportErrorReport&) = default;
};

// Static code text ("io", "bind", ...; the sub-kind's code for Denied and Rendezvous).
std::string_view transport_error_code(const TransportError& error) noexcept;
// Appends the display text to `sink`.
void describe_transport_error(const TransportError& error, std::string& sink);
// The display text as a new string.
std::string transport_error_display(const TransportError& error);
// The user message: the kind's sentence for Rendezvous, the display text otherwise.
std::string transport_error_message(const TransportError& error);
// Rendezvous only: everything after the first detail marker of the error's text.
std::optional<std::string_view> transport_error_detail(const TransportError& error) noexcept;
TransportErrorReport transport_error_report(const TransportError& error);

// Readable form in test failure output: "<code>: <display text>".
inline void PrintTo(const TransportError& error, std::ostream* os) {
    *os << transport_error_code(error) << ": " << transport_error_display(error);
}

}  // namespace ryn::wire
