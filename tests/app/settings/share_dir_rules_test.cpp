/*
 * Runs validate_share_dir over a table of typed paths and checks which are refused, with which
 * text, and what an accepted one returns. A real folder tree in a temporary directory stands
 * behind the table, because links and enclosing folders decide some of the answers. A second test
 * cuts the example path out of the refusal text and puts it through the same rules, so the text
 * and the rules cannot drift apart.
 */
#include <gtest/gtest.h>

#include "app/settings/share_dir_rules.hpp"
#include "wire/text_clean.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace ryn::app;
using namespace ryn::app::settings;
namespace fs = std::filesystem;

TEST(ShareDirRules, Table) {
    ryn::testing::TempDir tmp;
    const fs::path home = tmp.path() / "ev";
    const fs::path data = home / ".local" / "share" / "T-VANO";
    const fs::path keys = home / ".config" / "T-VANO-koruma";
    fs::create_directories(data);
    fs::create_directories(keys);
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "Belgeler" / "Paylasim");
    fs::create_directories(tmp.path() / "disari");
    // The links must exist on disk: neither disari/anahtarlar nor evim spells out the folder it
    // leads to, so comparing the texts alone would accept both.
    fs::create_directory_symlink(home / ".ssh", tmp.path() / "disari" / "anahtarlar");
    fs::create_directory_symlink(home, tmp.path() / "evim");
    // .gnupg and the keyrings folder are listed but not created, so the table also covers
    // protected folders that are not on disk yet.
    ShareDirContext ctx{data, home, {home / ".ssh", home / ".gnupg", home / ".local/share/keyrings", keys}};

    const std::string full = ryn::app::settings::share_dir_text::kNotFullPath;
    const std::string drive = ryn::app::settings::share_dir_text::kWholeDrive;
    const std::string secret = ryn::app::settings::share_dir_text::kProtected;
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Protection works in both directions: a folder inside a protected one is refused, and so is
    // one that holds it, as .config holds T-VANO-koruma. The home folder is the exception, since
    // Belgeler inside it is accepted. A path with ".." gets the drive error even when, as here, it
    // would end in an allowed folder.
    const std::vector<Case> cases = {
        {"", full},
        {"   ", full},
        {"Paylasim", full},
        {"./x", full},
        {"/" + std::string(400, 'a'), full},
        {"/", drive},
        {"//", drive},
        {(home / "Belgeler" / ".." / "Belgeler").string(), drive},
        {home.string(), secret},
        {(home.string() + "/"), secret},
        {tmp.path().string(), secret},            // holds the home folder
        {data.string(), secret},
        {(data / "logs").string(), secret},       // inside the data folder
        {(home / ".local").string(), secret},     // holds the data folder
        {(home / ".ssh").string(), secret},
        {(home / ".ssh" / "alt").string(), secret},
        {(home / ".gnupg").string(), secret},     // not there yet, still refused
        {(home / ".local/share/keyrings").string(), secret},
        {keys.string(), secret},
        {(home / ".config").string(), secret},    // holds the master key folder
        {(tmp.path() / "disari" / "anahtarlar").string(), secret},  // a link to ~/.ssh
        {(tmp.path() / "evim").string(), secret},                     // a link to the home folder
        {(tmp.path() / "evim" / ".ssh").string(), secret},
        {(home / "Belgeler" / "Paylasim").string(), ""},
        {"  " + (home / "Belgeler").string() + " ", ""},
        {(home / "Yeni Klasör").string(), ""},  // does not exist yet
        {(tmp.path() / "disari").string(), ""},
    };
    for (const Case& c : cases) {
        auto r = validate_share_dir(c.text, ctx);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            // An accepted path comes back as typed, only without the outer blanks: "  /x " would
            // give "/x".
            EXPECT_EQ(*r, std::string(ryn::wire::trim_white_space(c.text)));
        } else {
            // The error may be read only after a refusal, so this check has to stop the test
            // rather than just record a failure.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind, "invalid");
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

// The example in the refusal text must itself be a folder the rules accept.
TEST(ShareDirRules, TheSuggestedExampleIsAccepted) {
    ryn::testing::TempDir tmp;
    const fs::path home = tmp.path() / "ev";
    ShareDirContext ctx{home / ".local" / "share" / "T-VANO", home, {home / ".ssh"}};
    const std::string text = ryn::app::settings::share_dir_text::kNotFullPath;
    const std::string marker = "(ör. ";
    const auto start = text.find(marker);
    ASSERT_NE(start, std::string::npos);
    const auto end = text.find(')', start);
    ASSERT_NE(end, std::string::npos);
    // Positions and sizes count bytes, and the marker is 6 bytes long because "ö" takes two in
    // UTF-8. With the marker at 20 and the bracket at 40, the example starts at 26 and is 14 bytes
    // long.
    const std::string example = text.substr(start + marker.size(), end - start - marker.size());
    auto r = validate_share_dir(example, ctx);
    ASSERT_TRUE(r) << example << ": " << r.error().message;
    EXPECT_EQ(*r, example);
}

}  // namespace
