/*
 * Gives each transport failure a short code, a text for display and a report. The factories set
 * the kind and, where it applies, a text, deny kind, fingerprint or rendezvous kind; the functions
 * after them switch on the kind to read these back. Rendezvous errors have two texts, the one they
 * were built with and a fixed sentence from the table, and transport_error_report uses both. Both
 * tables are indexed by enumerator value, so their rows have to keep the order of the enums.
 */
#include "wire/transport_error.hpp"

#include <array>

namespace ryn::wire {
namespace {

// Indexed by the numeric value of DenyKind, from 0 for "denied" to 10 for "too_many". Numbers from
// the other side are cast to the same enum, so reordering the rows would change what a received
// number is reported as.
constexpr std::array<std::string_view, 11> kDenyCodes = {
    "denied",     "version",        "busy",           "pin_required", "pin_failed", "pin_locked",
    "cooldown",   "consent_denied", "consent_timeout", "not_allowed", "too_many",
};

// Both views point at string literals, which last as long as the program, so the lookups can hand
// them out without copying.
struct RvEntry {
    std::string_view code;
    std::string_view sentence;
};

// Codes and user sentences live together in one table, in declaration order.
constexpr std::array<RvEntry, kRvErrorKindCount> kRvTable = {{
    {"rv_not_configured",
     "\u0130nternet \u00fczerinden ba\u011flant\u0131 kullan\u0131lam\u0131yor: sunucu yap\u0131land\u0131r\u0131lmad\u0131."},
    {"rv_unreachable",
     "Molvenia ba\u011flant\u0131 sunucusuna ula\u015f\u0131lam\u0131yor. \u0130nternet ba\u011flant\u0131n\u0131z\u0131 "
     "kontrol edin."},
    {"rv_server_identity",
     "Ba\u011flant\u0131 sunucusunun kimli\u011fi do\u011frulanamad\u0131. G\u00fcvenli\u011finiz i\u00e7in "
     "ba\u011flant\u0131 kurulmad\u0131."},
    {"rv_host_offline",
     "Bu numaral\u0131 bilgisayar \u015fu anda \u00e7evrimi\u00e7i de\u011fil. Kar\u015f\u0131 tarafta "
     "uygulaman\u0131n a\u00e7\u0131k ve payla\u015f\u0131m\u0131n ba\u015flat\u0131lm\u0131\u015f oldu\u011fundan "
     "emin olun."},
    {"rv_rate_limited", "\u00c7ok s\u0131k denediniz. Bir dakika sonra tekrar deneyin."},
    {"rv_invalid_id", "Cihaz numaras\u0131 9 haneli olmal\u0131d\u0131r."},
    {"rv_bad_answer", "Ba\u011flant\u0131 sunucusundan anla\u015f\u0131lmayan bir yan\u0131t geldi."},
    {"rv_version",
     "Bu uygulama s\u00fcr\u00fcm\u00fc ba\u011flant\u0131 sunucusuyla uyumlu de\u011fil. Uygulamay\u0131 "
     "g\u00fcncelleyin."},
    {"rv_no_route",
     "Kar\u015f\u0131 bilgisayara ula\u015f\u0131lamad\u0131. \u0130ki taraftaki a\u011f do\u011frudan "
     "ba\u011flant\u0131ya izin vermiyor olabilir; biraz sonra tekrar deneyin."},
    {"rv_relay_unavailable",
     "Do\u011frudan ba\u011flant\u0131 kurulamad\u0131 ve aktarma sunucusu \u015fu anda kullan\u0131lam\u0131yor. "
     "Biraz sonra tekrar deneyin."},
    {"rv_id_in_use",
     "Bu cihaz numaras\u0131 zaten ba\u015fka bir cihaz taraf\u0131ndan kullan\u0131l\u0131yor. Bu bilgisayara "
     "internet \u00fczerinden ula\u015f\u0131labilmesi i\u00e7in yeni bir cihaz numaras\u0131 (kimli\u011fi) "
     "olu\u015fturulmas\u0131 gerekir."},
    {"rv_server_full", "Ba\u011flant\u0131 sunucusu \u015fu anda dolu. Biraz sonra tekrar deneyin."},
}};

// This and the next two texts belong to kinds whose factories store no text, so the whole display
// text comes from here.
constexpr std::string_view kHostKeyMismatchText =
    "Kar\u015f\u0131 bilgisayar\u0131n kimli\u011fi kay\u0131tl\u0131 olandan farkl\u0131. G\u00fcvenli\u011finiz "
    "i\u00e7in ba\u011flant\u0131 kurulmad\u0131.";
constexpr std::string_view kIdentityUnconfirmedText =
    "Kar\u015f\u0131 bilgisayar\u0131n kimli\u011fi hen\u00fcz onaylanmad\u0131; eri\u015fim kodu "
    "g\u00f6nderilmedi.";
constexpr std::string_view kCancelledText = "Ba\u011flant\u0131 iptal edildi.";

// Display prefixes of the kinds whose display text is "<prefix><text>".
std::string_view display_prefix(TransportErrorKind kind) noexcept {
    // Denied, Rendezvous and the three kinds with fixed texts have no prefix, and
    // describe_transport_error deals with them before it calls this. A new kind without a case
    // here would be shown as its bare text.
    switch (kind) {
        case TransportErrorKind::Io: return "A\u011f hatas\u0131: ";
        case TransportErrorKind::Bind: return "Bu ba\u011flant\u0131 noktas\u0131 kullan\u0131lam\u0131yor: ";
        case TransportErrorKind::Connect: return "Ba\u011flan\u0131lamad\u0131: ";
        case TransportErrorKind::Tls: return "G\u00fcvenli ba\u011flant\u0131 kurulamad\u0131: ";
        case TransportErrorKind::Cert: return "Cihaz kimli\u011fi haz\u0131rlanamad\u0131: ";
        case TransportErrorKind::Protocol: return "Kar\u015f\u0131 taraftan anla\u015f\u0131lmayan bir yan\u0131t geldi: ";
        case TransportErrorKind::Closed: return "Ba\u011flant\u0131 kapand\u0131: ";
        case TransportErrorKind::Timeout: return "Zaman a\u015f\u0131m\u0131: ";
        case TransportErrorKind::Unexpected: return "Beklenmeyen durum: ";
        default: return {};
    }
}

}  // namespace

std::string_view deny_kind_code(DenyKind kind) noexcept {
    auto i = static_cast<std::size_t>(kind);
    // An enum class can hold a number with no enumerator, for instance after a cast, so a value
    // past the end falls back to the first row instead of reading outside the table.
    return i < kDenyCodes.size() ? kDenyCodes[i] : kDenyCodes[0];
}

DenyKind deny_kind_from_code(std::uint16_t code) noexcept {
    // 4 becomes the kind whose code is "pin_failed", while 0, 11 and anything higher become
    // Denied. The upper bound is the last index of kDenyCodes and has to grow with it, or a new
    // kind would be read as a plain denial.
    return code >= 1 && code <= 10 ? static_cast<DenyKind>(code) : DenyKind::Denied;
}

std::string_view rv_error_kind_code(RvErrorKind kind) noexcept {
    auto i = static_cast<std::size_t>(kind);
    // A kind outside the table reads as its first row, "rv_not_configured". rv_error_sentence
    // falls back the same way, so code and sentence still come from one row.
    return i < kRvTable.size() ? kRvTable[i].code : kRvTable[0].code;
}

std::string_view rv_error_sentence(RvErrorKind kind) noexcept {
    auto i = static_cast<std::size_t>(kind);
    return i < kRvTable.size() ? kRvTable[i].sentence : kRvTable[0].sentence;
}

// The reverse of rv_error_sentence: the matching row's index is cast back to the kind. The whole
// text has to be equal byte for byte, so a sentence with a detail appended finds nothing, and
// rewording a row means its former text is no longer recognised.
std::optional<RvErrorKind> rv_error_kind_from_sentence(std::string_view sentence) noexcept {
    for (std::size_t i = 0; i < kRvTable.size(); ++i) {
        if (kRvTable[i].sentence == sentence) return static_cast<RvErrorKind>(i);
    }
    return std::nullopt;
}

// In these factories the last argument is true for kinds built with a caller's text and false for
// the three whose text is fixed.
TransportError TransportError::io(std::string t) { return {TransportErrorKind::Io, std::move(t), true}; }
TransportError TransportError::bind(std::string t) { return {TransportErrorKind::Bind, std::move(t), true}; }
TransportError TransportError::connect(std::string t) { return {TransportErrorKind::Connect, std::move(t), true}; }
TransportError TransportError::tls(std::string t) { return {TransportErrorKind::Tls, std::move(t), true}; }
TransportError TransportError::cert(std::string t) { return {TransportErrorKind::Cert, std::move(t), true}; }
TransportError TransportError::protocol(std::string t) {
    return {TransportErrorKind::Protocol, std::move(t), true};
}
// The deny kind is set after construction because the constructor call carries only what the kinds
// have in common. transport_error_code reads it back, so the reported code names the reason for
// the refusal and not just "denied".
TransportError TransportError::denied(DenyKind kind, std::string t) {
    TransportError e{TransportErrorKind::Denied, std::move(t), true};
    e.deny_ = kind;
    return e;
}
TransportError TransportError::closed(std::string t) { return {TransportErrorKind::Closed, std::move(t), true}; }
TransportError TransportError::timeout(std::string t) { return {TransportErrorKind::Timeout, std::move(t), true}; }
TransportError TransportError::unexpected(std::string t) {
    return {TransportErrorKind::Unexpected, std::move(t), true};
}
// The fingerprint may be absent. None of the texts built here includes it, so code that wants to
// show it has to take it from the error itself.
TransportError TransportError::host_key_mismatch(std::optional<std::array<std::uint8_t, 32>> fingerprint) {
    TransportError e{TransportErrorKind::HostKeyMismatch, {}, false};
    e.fingerprint_ = fingerprint;
    return e;
}
TransportError TransportError::identity_unconfirmed() { return {TransportErrorKind::IdentityUnconfirmed, {}, false}; }
TransportError TransportError::cancelled() { return {TransportErrorKind::Cancelled, {}, false}; }
// The text is kept as given and may carry a technical detail after kRvDetailMarker. The message
// for the user comes from the kind alone, so wording in the text reaches only the display and the
// report.
TransportError TransportError::rendezvous(RvErrorKind kind, std::string t) {
    TransportError e{TransportErrorKind::Rendezvous, std::move(t), true};
    e.rv_ = kind;
    return e;
}

std::string_view transport_error_code(const TransportError& e) noexcept {
    switch (e.kind()) {
        case TransportErrorKind::Io: return "io";
        case TransportErrorKind::Bind: return "bind";
        case TransportErrorKind::Connect: return "connect";
        case TransportErrorKind::Tls: return "tls";
        case TransportErrorKind::Cert: return "cert";
        case TransportErrorKind::Protocol: return "protocol";
        // Denied and Rendezvous pass on the code of their finer kind, so a refusal can come out as
        // "busy" and a rendezvous failure as "rv_version".
        case TransportErrorKind::Denied: return deny_kind_code(e.deny_kind());
        case TransportErrorKind::Closed: return "closed";
        case TransportErrorKind::Timeout: return "timeout";
        case TransportErrorKind::Unexpected: return "unexpected";
        case TransportErrorKind::HostKeyMismatch: return "host_key_mismatch";
        case TransportErrorKind::IdentityUnconfirmed: return "identity_unconfirmed";
        case TransportErrorKind::Cancelled: return "cancelled";
        case TransportErrorKind::Rendezvous: return rv_error_kind_code(e.rv_kind());
    }
    // Reached only by a kind value that matches no case. Leaving out a default lets compilers warn
    // when a new enumerator is missing from the switch.
    return "unexpected";
}

// Appends and never clears the sink; transport_error_report relies on this, having already put the
// code and a colon there.
void describe_transport_error(const TransportError& e, std::string& sink) {
    switch (e.kind()) {
        case TransportErrorKind::Denied:
        // Both kinds carry a text that stands as it is, so it goes out without a prefix.
        case TransportErrorKind::Rendezvous: sink += e.text(); return;
        case TransportErrorKind::HostKeyMismatch: sink += kHostKeyMismatchText; return;
        case TransportErrorKind::IdentityUnconfirmed: sink += kIdentityUnconfirmedText; return;
        case TransportErrorKind::Cancelled: sink += kCancelledText; return;
        default:
            sink += display_prefix(e.kind());
            sink += e.text();
            return;
    }
}

std::string transport_error_display(const TransportError& e) {
    std::string s;
    describe_transport_error(e, s);
    return s;
}

std::string transport_error_message(const TransportError& e) {
    // The only kind whose message differs from its display text: the fixed sentence replaces the
    // stored text, so a technical detail appended there does not reach the user.
    if (e.kind() == TransportErrorKind::Rendezvous) return std::string(rv_error_sentence(e.rv_kind()));
    return transport_error_display(e);
}

// The result is a view into the error's own text, so it must not be used after the error is gone.
// The first marker decides, and later ones stay part of the detail.
std::optional<std::string_view> transport_error_detail(const TransportError& e) noexcept {
    if (e.kind() != TransportErrorKind::Rendezvous) return std::nullopt;
    std::string_view text = e.text();
    auto at = text.find(kRvDetailMarker);
    // No marker and an empty detail are different results: a text ending in the marker gives an
    // empty view that still counts as a detail.
    if (at == std::string_view::npos) return std::nullopt;
    return text.substr(at + kRvDetailMarker.size());
}

TransportErrorReport transport_error_report(const TransportError& e) {
    TransportErrorReport r;
    r.message = transport_error_message(e);
    r.technical = std::string(transport_error_code(e));
    r.technical += ": ";
    // With a detail the technical line is just code and detail, as in "rv_version: v3" when "v3"
    // follows the marker. Otherwise the full display text follows the code, so a timeout gives
    // "timeout: ", then its prefix and text.
    if (auto detail = transport_error_detail(e)) {
        r.technical += *detail;
    } else {
        describe_transport_error(e, r.technical);
    }
    // The kind is tested first because only the rendezvous factory sets the finer kind; for other
    // errors it says nothing. Rendezvous kinds not listed, such as those for rate limiting or a
    // full server, leave the flag false.
    r.slow_retry = e.kind() == TransportErrorKind::Rendezvous &&
                   (e.rv_kind() == RvErrorKind::ServerIdentity || e.rv_kind() == RvErrorKind::Version ||
                    e.rv_kind() == RvErrorKind::IdInUse);
    return r;
}

}  // namespace ryn::wire
