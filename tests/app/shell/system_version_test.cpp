/*
 * Checks how a system description is composed from an optional release text and an optional kernel
 * version, with "Linux" standing in for a missing name. A last check covers the text of the
 * running system.
 */
#include <gtest/gtest.h>

#include "app/shell/system_version.hpp"

namespace {

using ryn::app::shell::compose_system_version;

TEST(SystemVersion, Table) {
    struct Case {
        std::optional<std::string> release;
        std::optional<std::string> kernel;
        std::string text;
    };
    // In the last row the name is cut to 60 characters; 60 + 11 for " (çekirdek " + 29 makes 100,
    // so the closing parenthesis is lost.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "Linux"},
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm) (çekirdek 6.1.0-18-amd64)"},
        {"NAME=Fedora\nVERSION='39 (Workstation)'\n", std::nullopt, "Fedora 39 (Workstation)"},
        {"PRETTY_NAME=\"  Çok\t\tboşluklu \\\"ad\\\"\x01 \"\n", "", "Çok boşluklu \"ad\""},
        {"ID=x\n", "5.10", "Linux (çekirdek 5.10)"},
        {"PRETTY_NAME=" + std::string(80, 'a') + "\n", std::string(80, 'k'),
         std::string(60, 'a') + " (çekirdek " + std::string(29, 'k')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compose_system_version(c.release ? std::optional<std::string_view>(*c.release) : std::nullopt,
                                         c.kernel ? std::optional<std::string_view>(*c.kernel) : std::nullopt),
                  c.text);
    }
    EXPECT_FALSE(ryn::app::shell::system_version_text().empty());
    // Equal addresses show that repeated calls return the same stored string.
    EXPECT_EQ(&ryn::app::shell::system_version_text(), &ryn::app::shell::system_version_text());
}

}  // namespace
