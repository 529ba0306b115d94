#include "host/admission/refusal.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace ryn::host;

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
        {refusal::Version{3}, 1,
         "Karşı bilgisayardaki uygulama sürümü sizinkiyle uyumlu değil. İki bilgisayarda da uygulamayı güncelleyin.",
         4},
        {refusal::Busy{false}, 2, "Karşı bilgisayara şu anda başka biri bağlı.", 5},
        {refusal::Busy{true}, 2,
         "Karşı bilgisayarda yanıt bekleyen başka bir bağlantı isteği var. Biraz sonra tekrar deneyin.", 5},
        {refusal::PinRequired{}, 3, "Bu bilgisayara bağlanmak için erişim kodu (PIN) gerekiyor.", 6},
        {refusal::PinFailed{}, 4, "Erişim kodu (PIN) yanlış.", 6},
        {refusal::PinFailed{Lockout{60s, false}}, 4,
         "Erişim kodu (PIN) yanlış. Çok fazla yanlış deneme yapıldı; 60 saniye sonra tekrar deneyin.", 6},
        {refusal::PinLocked{Lockout{1s, true}}, 5, "Çok fazla yanlış erişim kodu denendi. 1 saniye sonra tekrar deneyin.",
         10},
        {refusal::Cooldown{20s}, 6, "Bağlantı isteğiniz az önce kabul edilmedi. 20 saniye sonra tekrar deneyin.", 16},
        {refusal::ConsentDenied{}, 7, "Karşı taraftaki kullanıcı bağlantıyı onaylamadı.", 7},
        {refusal::ConsentTimeout{}, 8, "Karşı tarafta bağlantı isteğine yanıt veren olmadı.", 7},
        {refusal::Silent{}, std::nullopt, "", 0},
        {refusal::Malformed{}, 0, "Bağlantı isteği anlaşılamadı.", 2},
        {refusal::TooMany{}, 10,
         "Karşı bilgisayar şu anda çok fazla bağlantı isteği alıyor. Biraz sonra tekrar deneyin.", 15},
        {refusal::NotAllowed{}, 9, "Bu cihazın karşı bilgisayara bağlanma izni yok.", 13},
    };
    for (const auto& row : rows) {
        auto w = refusal_wire(row.reason);
        EXPECT_EQ(w.denied_code, row.code) << refusal_name(row.reason);
        EXPECT_EQ(w.message, row.text) << refusal_name(row.reason);
        EXPECT_EQ(w.close_code, row.close) << refusal_name(row.reason);
    }
    EXPECT_EQ(refusal_number(refusal::NotAllowed{}), 11);
    EXPECT_EQ(refusal_number(refusal::Version{}), 0);
}

}  // namespace
