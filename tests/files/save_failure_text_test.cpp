#include <gtest/gtest.h>

#include <cerrno>

#include "files/save_failure_text.hpp"

namespace ryn::files {
namespace {

// Each system error a failed save may carry, and what the user reads of it: the two causes they
// can act on name the folder; anything else keeps the plain sentence.
TEST(SaveFailureText, SaysWhyForAFullDiskAndAFolderThatCannotBeWritten) {
    const std::string here = "Dosya bu bilgisayara kaydedilemedi.";
    const std::string full = "Dosya bu bilgisayara kaydedilemedi: \"/home/ayşe/İndirilenler\" klasörünün bulunduğu diskte yer kalmadı.";
    const std::string denied = "Dosya bu bilgisayara kaydedilemedi: \"/home/ayşe/İndirilenler\" klasörüne yazma izni yok.";
    struct Case {
        int error;
        std::string text;
    };
    const Case cases[] = {
        {ENOSPC, full}, {EDQUOT, full}, {EACCES, denied}, {EPERM, denied}, {EROFS, denied},
        {EIO, here},    {0, here},      {EEXIST, here},
    };
    for (const auto& c : cases) EXPECT_EQ(save_failure_text(here, c.error, "/home/ayşe/İndirilenler"), c.text) << c.error;
    EXPECT_EQ(save_failure_text("Dosya karşı bilgisayara kaydedilemedi.", ENOSPC, "Gelen Dosyalar"),
              "Dosya karşı bilgisayara kaydedilemedi: \"Gelen Dosyalar\" klasörünün bulunduğu diskte yer kalmadı.");
}

}  // namespace
}  // namespace ryn::files
