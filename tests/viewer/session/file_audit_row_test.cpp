/*
 * Checks how file_audit_row turns the outcome of a file transfer into an audit row: a table pairs
 * events with the tip and detay they must give, and one loop compares them.
 */
#include <gtest/gtest.h>

#include "viewer/session/file_transfers.hpp"

namespace ryn::viewer::session {
namespace {

struct AuditCase {
    files::viewer::DoneEvent done;
    std::string tip;
    std::string detay;
};

TEST(FileAuditRow, KindFollowsDirectionAndOutcomeAndTheReasonFollowsTheName) {
    // The two flags after the id are up and ok. Success picks the kind by direction, while a
    // failure gives dosya_hata whichever way the file went, so {4, true, false} does too.
    const std::vector<AuditCase> cases = {
        {{1, false, true, "rapor.pdf", std::nullopt}, "dosya_indirildi", "rapor.pdf"},
        {{2, true, true, "foto.png", std::nullopt}, "dosya_yuklendi", "foto.png"},
        // Saved under another name than the one asked for: the record says which.
        {{5, false, true, "rapor.pdf", std::nullopt, std::string("rapor (1).pdf")}, "dosya_indirildi",
         "rapor.pdf · “rapor (1).pdf” adıyla kaydedildi"},
        {{3, false, false, "film.mkv", std::string("İptal edildi.")}, "dosya_hata", "film.mkv · İptal edildi."},
        {{4, true, false, "a.txt", std::string("Karşı bilgisayarda yeterli boş yer yok.")}, "dosya_hata",
         "a.txt · Karşı bilgisayarda yeterli boş yer yok."},
    };
    for (const auto& c : cases) {
        const auto row = file_audit_row(c.done);
        EXPECT_EQ(row.tip, c.tip) << c.done.name;
        EXPECT_EQ(row.detay, c.detay) << c.done.name;
    }
}

}  // namespace
}  // namespace ryn::viewer::session
