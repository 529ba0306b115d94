/*
 * Turns a refusal reason into its short name and into what is sent to the viewer. The name is
 * looked up by variant index, while refusal_wire visits the alternative held and builds the Denied
 * code, text and close code together. Where a message tells how long to wait, format_wait_duration
 * words the time and fill sets it into the text. Nothing here keeps state between calls.
 */
#include "host/admission/refusal.hpp"

#include "base/overloaded.hpp"
#include "wire/close_codes.hpp"

namespace ryn::host::admission {

namespace close_code = wire::close_code;

namespace {

// Replaces the first "{}" only; a pattern without one comes back unchanged and the value is
// dropped.
std::string fill(const std::string& pattern, const std::string& value) {
    auto pos = pattern.find("{}");
    if (pos == std::string::npos) return pattern;
    return pattern.substr(0, pos) + value + pattern.substr(pos + 2);
}
}  // namespace

const char* refusal_name(const RefusalReason& r) {
    // Indexed by the variant's position, so the order must match RefusalReason: PinFailed is
    // alternative 3 and gives "pin_failed". An alternative added or moved there needs the same
    // change here.
    static constexpr const char* kNames[] = {"version",        "busy",            "pin_required", "pin_failed",
                                             "pin_locked",     "cooldown",        "consent_denied",
                                             "consent_timeout", "silent",         "malformed",    "too_many",
                                             "not_allowed"};
    return kNames[r.index()];
}

std::string format_wait_duration(base::Duration d) {
    using namespace std::chrono;
    std::uint64_t s = d.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
    // The cast to seconds truncates, so a lost fraction is found by converting back: 1.5 s gives
    // 1, which is less than d, and becomes 2.
    if (d.count() > 0 && duration_cast<base::Duration>(seconds(s)) < d) ++s;
    if (s < 1) s = 1;
    if (s <= 90) return std::to_string(s) + " saniye";
    // Adding 59 before dividing rounds up: 91 s gives 150 / 60 = 2 minutes. The limit of 5400 s
    // still reads as 90 minutes, while 5401 s reads as 2 hours.
    if (s <= 5400) return "yaklaşık " + std::to_string((s + 59) / 60) + " dakika";
    return "yaklaşık " + std::to_string((s + 3599) / 3600) + " saat";
}

// Each alternative has its own handler and there is no catch-all, so a new reason does not compile
// until it is handled here. Denied codes do not follow the variant index: NotAllowed is
// alternative 11 but sends 9.
RefusalWire refusal_wire(const RefusalReason& reason) {
    return std::visit(
        base::overloaded{
            [](const refusal::Version&) {
                return RefusalWire{1,
                                   "Karşı bilgisayardaki uygulama sürümü sizinkiyle uyumlu değil. İki bilgisayarda "
                                   "da uygulamayı güncelleyin.",
                                   close_code::kVersionMismatch};
            },
            [](const refusal::Busy& b) {
                // Both cases send the same Denied code and close code; only the text tells them
                // apart.
                return b.pending ? RefusalWire{2,
                                               "Karşı bilgisayarda yanıt bekleyen başka bir bağlantı isteği var. "
                                               "Biraz sonra tekrar deneyin.",
                                               close_code::kBusy}
                                 : RefusalWire{2, "Karşı bilgisayara şu anda başka biri bağlı.", close_code::kBusy};
            },
            [](const refusal::PinRequired&) {
                return RefusalWire{3, "Bu bilgisayara bağlanmak için erişim kodu (PIN) gerekiyor.",
                                   close_code::kAccessCodeRefused};
            },
            [](const refusal::PinFailed& p) {
                if (!p.lockout) return RefusalWire{4, "Erişim kodu (PIN) yanlış.", close_code::kAccessCodeRefused};
                return RefusalWire{4,
                                   fill("Erişim kodu (PIN) yanlış. Çok fazla yanlış deneme yapıldı; {} sonra tekrar "
                                        "deneyin.",
                                        format_wait_duration(p.lockout->duration)),
                                   close_code::kAccessCodeRefused};
            },
            [](const refusal::PinLocked& p) {
                return RefusalWire{5,
                                   fill("Çok fazla yanlış erişim kodu denendi. {} sonra tekrar deneyin.",
                                        format_wait_duration(p.lockout.duration)),
                                   close_code::kAccessCodeLocked};
            },
            [](const refusal::Cooldown& c) {
                return RefusalWire{6,
                                   fill("Bağlantı isteğiniz az önce kabul edilmedi. {} sonra tekrar deneyin.",
                                        format_wait_duration(c.remaining)),
                                   close_code::kCoolingDown};
            },
            [](const refusal::ConsentDenied&) {
                return RefusalWire{7, "Karşı taraftaki kullanıcı bağlantıyı onaylamadı.", close_code::kConsentRefused};
            },
            [](const refusal::ConsentTimeout&) {
                return RefusalWire{8, "Karşı tarafta bağlantı isteğine yanıt veren olmadı.",
                                   close_code::kConsentRefused};
            },
            [](const refusal::Silent&) {
                // The code is absent rather than 0, because 0 is a real Denied code, sent for
                // Malformed.
                return RefusalWire{std::nullopt, {}, close_code::kEnded};
            },
            [](const refusal::Malformed&) {
                return RefusalWire{0, "Bağlantı isteği anlaşılamadı.", close_code::kNoValidHello};
            },
            [](const refusal::TooMany&) {
                return RefusalWire{10,
                                   "Karşı bilgisayar şu anda çok fazla bağlantı isteği alıyor. Biraz sonra tekrar "
                                   "deneyin.",
                                   close_code::kTooManyAttempts};
            },
            [](const refusal::NotAllowed&) {
                return RefusalWire{9, "Bu cihazın karşı bilgisayara bağlanma izni yok.", close_code::kDeviceBlocked};
            },
        },
        reason);
}

}  // namespace ryn::host::admission
