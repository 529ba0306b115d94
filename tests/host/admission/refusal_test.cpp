#include "host/admission/refusal.hpp"
#include "wire/close_codes.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace ryn::base;
using namespace ryn::host;
using namespace ryn::host::admission;
namespace close_code = ryn::wire::close_code;

namespace {

TEST(WaitText, RoundsUpIntoSecondsMinutesOrHours) {
    const std::pair<Duration, const char*> cases[] = {
        {0s, "1 saniye"},          {400ms, "1 saniye"},          {59200ms, "60 saniye"},
        {90s, "90 saniye"},        {91s, "yaklaşık 2 dakika"},   {300s, "yaklaşık 5 dakika"},
        {3600s, "yaklaşık 60 dakika"}, {5400s, "yaklaşık 90 dakika"}, {5401s, "yaklaşık 2 saat"},
        {86400s, "yaklaşık 24 saat"},
    };
    for (auto [d, want] : cases) EXPECT_EQ(format_wait_duration(d), want) << d.count();
}

TEST(RefusalTable, CodesTextsAndCloseCodes) {
    struct Row {
        RefusalReason reason;
        std::optional<std::uint16_t> code;
        const char* text;
        std::uint64_t close;
    };
    const Row rows[] = {
        {ryn::host::admission::refusal::Version{3}, 1,
         "Karşı bilgisayardaki uygulama sürümü sizinkiyle uyumlu değil. İki bilgisayarda da uygulamayı güncelleyin.",
         close_code::kVersionMismatch},
        {ryn::host::admission::refusal::Busy{false}, 2, "Karşı bilgisayara şu anda başka biri bağlı.", close_code::kBusy},
        {ryn::host::admission::refusal::Busy{true}, 2,
         "Karşı bilgisayarda yanıt bekleyen başka bir bağlantı isteği var. Biraz sonra tekrar deneyin.",
         close_code::kBusy},
        {ryn::host::admission::refusal::PinRequired{}, 3, "Bu bilgisayara bağlanmak için erişim kodu (PIN) gerekiyor.",
         close_code::kAccessCodeRefused},
        {ryn::host::admission::refusal::PinFailed{}, 4, "Erişim kodu (PIN) yanlış.", close_code::kAccessCodeRefused},
        {ryn::host::admission::refusal::PinFailed{Lockout{60s, false}}, 4,
         "Erişim kodu (PIN) yanlış. Çok fazla yanlış deneme yapıldı; 60 saniye sonra tekrar deneyin.",
         close_code::kAccessCodeRefused},
        {ryn::host::admission::refusal::PinLocked{Lockout{1s, true}}, 5,
         "Çok fazla yanlış erişim kodu denendi. 1 saniye sonra tekrar deneyin.", close_code::kAccessCodeLocked},
        {ryn::host::admission::refusal::Cooldown{20s}, 6, "Bağlantı isteğiniz az önce kabul edilmedi. 20 saniye sonra tekrar deneyin.",
         close_code::kCoolingDown},
        {ryn::host::admission::refusal::ConsentDenied{}, 7, "Karşı taraftaki kullanıcı bağlantıyı onaylamadı.", close_code::kConsentRefused},
        {ryn::host::admission::refusal::ConsentTimeout{}, 8, "Karşı tarafta bağlantı isteğine yanıt veren olmadı.",
         close_code::kConsentRefused},
        {ryn::host::admission::refusal::Silent{}, std::nullopt, "", close_code::kEnded},
        {ryn::host::admission::refusal::Malformed{}, 0, "Bağlantı isteği anlaşılamadı.", close_code::kNoValidHello},
        {ryn::host::admission::refusal::TooMany{}, 10,
         "Karşı bilgisayar şu anda çok fazla bağlantı isteği alıyor. Biraz sonra tekrar deneyin.",
         close_code::kTooManyAttempts},
        {ryn::host::admission::refusal::NotAllowed{}, 9, "Bu cihazın karşı bilgisayara bağlanma izni yok.", close_code::kDeviceBlocked},
    };
    for (const auto& row : rows) {
        auto w = refusal_wire(row.reason);
        EXPECT_EQ(w.denied_code, row.code) << refusal_name(row.reason);
        EXPECT_EQ(w.message, row.text) << refusal_name(row.reason);
        EXPECT_EQ(w.close_code, row.close) << refusal_name(row.reason);
    }
    EXPECT_EQ(refusal_number(ryn::host::admission::refusal::NotAllowed{}), 11);
    EXPECT_EQ(refusal_number(ryn::host::admission::refusal::Version{}), 0);
}

}  // namespace
