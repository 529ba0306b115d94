#include "base/system_error_text.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ryn::base {
namespace {

// The common causes read in Turkish whichever way the error arrives: as errno, as a system or
// generic error code, or as the code of a real failed call; the rest keep the system's text.
TEST(SystemErrorText, CommonCausesAreTurkishAndTheRestKeepTheSystemsText) {
    struct Case {
        int value;
        const char* text;  // null: the system's own text
    };
    const Case cases[] = {
        {EADDRINUSE, "adres ya da bağlantı noktası başka bir program tarafından kullanılıyor"},
        {EADDRNOTAVAIL, "bu adres bu bilgisayarda yok"},
        {EACCES, "bu işlem için izniniz yok"},
        {EPERM, "bu işlem için izniniz yok"},
        {ENOSPC, "diskte boş yer kalmadı"},
        {EDQUOT, "disk kotanız doldu"},
        {ENOENT, "dosya ya da klasör bulunamadı"},
        {ECONNREFUSED, "karşı taraf bağlantıyı kabul etmedi"},
        {ENETUNREACH, "ağa ulaşılamıyor"},
        {EHOSTUNREACH, "karşı bilgisayara ulaşılamıyor"},
        {EROFS, "disk yalnızca okunabilir"},
        {EAGAIN, nullptr},
        {EMFILE, nullptr},
        {0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string expected = c.text ? std::string(c.text) : std::string(std::strerror(c.value));
        EXPECT_EQ(system_error_text(c.value), expected);
        EXPECT_EQ(system_error_text(std::error_code(c.value, std::system_category())), expected);
        EXPECT_EQ(system_error_text(std::error_code(c.value, std::generic_category())), expected);
        EXPECT_EQ(common_error_text(c.value).has_value(), c.text != nullptr);
    }
    EXPECT_EQ(system_error_text(std::make_error_code(std::errc::address_in_use)),
              "adres ya da bağlantı noktası başka bir program tarafından kullanılıyor");
    EXPECT_EQ(system_error_text(asio::error::address_in_use),
              "adres ya da bağlantı noktası başka bir program tarafından kullanılıyor");
    EXPECT_EQ(system_error_text(asio::error::connection_refused), "karşı taraf bağlantıyı kabul etmedi");

    // A real failure as the program meets it.
    std::error_code missing;
    (void)std::filesystem::file_size("/nonexistent/T-VANO/yok", missing);
    EXPECT_EQ(system_error_text(missing), "dosya ya da klasör bulunamadı");

    // Another category's code (a name lookup) keeps its own words: its numbers are not errno values.
    const std::error_code lookup = asio::error::host_not_found;
    EXPECT_EQ(system_error_text(lookup), lookup.message());
}

}  // namespace
}  // namespace ryn::base
