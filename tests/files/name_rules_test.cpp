/*
 * Feeds tables of names, paths and texts to the file-name rules and compares the results with the
 * expected reason, part list or cleaned text. check_file_name judges a single name, and
 * parse_share_path splits a path into parts or refuses it with a reason from the same set. The
 * sanitizing and truncating functions give no reason: they return a changed text. Where a row
 * breaks several rules at once, the expected reason also fixes the order of the checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "files/name_rules.hpp"
#include "base/gcc_false_alarm.hpp"

namespace ryn::files {
namespace {

// An empty reason means that the name is accepted.
struct NameCase {
    std::string name;
    std::optional<std::string_view> reason;
};

// Both dot names also end in a dot yet expect kParent, so that check comes before the trailing-dot
// one. Reserved names match in either case, on the part before the extension and without its
// trailing space: "NUL .txt" is refused, while " CON" and "COM10" pass.
TEST(CheckFileName, RefusesEachRuleWithItsReason) {
    const std::vector<NameCase> cases = {
        {"", reason::kEmpty},
        {".", reason::kParent},
        {"..", reason::kParent},
        {std::string(255, 'a'), std::nullopt},
        {std::string(256, 'a'), reason::kTooLong},
        // 128 characters outside the BMP count 256 UTF-16 units.
        {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), reason::kTooLong},
        {"a\x01" "b", reason::kBadChar},
        {"a\xC2\x85" "b", reason::kBadChar},  // U+0085
        {"a:b", reason::kBadChar},
        {"a*b", reason::kBadChar},
        {"a|b", reason::kBadChar},
        {"a\"b", reason::kBadChar},
        {"a\\b", reason::kBadChar},
        // Every path separator, wherever it stands: a received name never names another folder.
        {"a/b", reason::kBadChar},
        {"/", reason::kBadChar},
        {"/etc", reason::kBadChar},
        {"a/", reason::kBadChar},
        {"../x", reason::kBadChar},
        {"\\", reason::kBadChar},
        {"..\\x", reason::kBadChar},
        {"C:x", reason::kBadChar},
        {"a<b", reason::kBadChar},
        {"a>b", reason::kBadChar},
        {"a?b", reason::kBadChar},
        {"\xFF\xFE", reason::kBadChar},  // not UTF-8
        {"a\xE2\x80\xAE" "b", reason::kDirectionMark},  // U+202E
        {"a\xD8\x9C", reason::kDirectionMark},           // U+061C
        {"a\xE2\x80\x8B" "b", std::nullopt},              // U+200B is treated like a letter
        {"a.", reason::kTrailingDotSpace},
        {"a ", reason::kTrailingDotSpace},
        {"CON ", reason::kTrailingDotSpace},  // test 6 comes before test 7
        {"CON", reason::kReserved},
        {"con.txt", reason::kReserved},
        {"Lpt0.log", reason::kReserved},
        {"com\xC2\xB9", reason::kReserved},        // COM + superscript one
        {"NUL .txt", reason::kReserved},
        {"CON\xC4\xB1N$", reason::kReserved},      // dotless i upper-cases to I
        {"COM", std::nullopt},
        {"COM10", std::nullopt},
        {"CONX", std::nullopt},
        {" CON", std::nullopt},
        {"rapor.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = check_file_name(c.name);
        // Both sides are optionals, so an accepted name compares empty with empty. EXPECT lets the
        // remaining rows run after a mismatch.
        EXPECT_EQ(got, c.reason) << "name: " << c.name;
    }
}

// parts is compared only when reason is empty, so refused rows leave it blank.
struct PathCase {
    std::string path;
    std::vector<std::string> parts;
    std::optional<std::string_view> reason;
};

// One separator at the start and one at the end are tolerated, but two at the start mean a network
// path, in either slash form. Two rows fix the order of checks: 8193 slashes give kPathTooLong
// rather than kNetworkPath, and 64 parts followed by ".." give kParent rather than kPathTooDeep.
TEST(ParseSharePath, HostilePathsAreRefusedAndGoodOnesSplit) {
    // Becomes "d/d/.../d" with 64 parts, the deepest path accepted; two rows below add a 65th
    // part.
    std::string deep;
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    for (int i = 0; i < 64; ++i) deep += (i ? "/" : "") + std::string("d");
    RYN_GCC_FALSE_ALARM_END
    const std::vector<PathCase> cases = {
        {"", {}, std::nullopt},
        {"/", {}, std::nullopt},
        {"\\", {}, std::nullopt},
        {"a/", {"a"}, std::nullopt},
        {"/a/", {"a"}, std::nullopt},
        {"/x", {"x"}, std::nullopt},
        {"a\\b/c", {"a", "b", "c"}, std::nullopt},
        {"a//b", {}, reason::kEmpty},
        {"a//", {}, reason::kEmpty},
        {"//server/share", {}, reason::kNetworkPath},
        {"\\\\server", {}, reason::kNetworkPath},
        {"/\\x", {}, reason::kNetworkPath},
        {"a/../b", {}, reason::kParent},
        {"..", {}, reason::kParent},
        {"../etc/passwd", {}, reason::kParent},
        {"C:", {}, reason::kBadChar},
        {"C:/Windows", {}, reason::kBadChar},
        {"a/\xC0\xAF" "b", {}, reason::kBadChar},  // overlong slash, not UTF-8
        {deep, std::vector<std::string>(64, "d"), std::nullopt},
        {deep + "/d", {}, reason::kPathTooDeep},
        {deep + "/..", {}, reason::kParent},
        {std::string(8193, '/'), {}, reason::kPathTooLong},
        {"aux/x", {}, reason::kReserved},
    };
    for (const auto& c : cases) {
        auto got = parse_share_path(c.path);
        // The ASSERT in each branch guards the access after it: error() needs a refused result and
        // *got an accepted one.
        if (c.reason) {
            ASSERT_FALSE(got) << "path: " << c.path;
            EXPECT_EQ(got.error(), *c.reason) << "path: " << c.path;
        } else {
            ASSERT_TRUE(got) << "path: " << c.path << " reason " << got.error();
            EXPECT_EQ(*got, c.parts);
        }
    }
}

TEST(ParseSharePath, EmbeddedNulIsRefused) {
    // The explicit length keeps what follows the NUL. Built from the literal alone, the string
    // would end at "a/b", which is a valid path.
    const std::string path("a/b\0c", 5);
    auto got = parse_share_path(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), reason::kBadChar);
}

TEST(ParseSharePath, LengthLimitIsOnTheWholeText) {
    std::string path;
    // 32 parts of 255 characters and 31 separators make 8160 + 31 = 8191, and the closing slash
    // brings the text to 8192, the longest accepted.
    for (int i = 0; i < 32; ++i) path += (i ? "/" : "") + std::string(255, 'a');
    path += "/";
    ASSERT_EQ(path.size(), 8192u);
    auto r = parse_share_path(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 32u);
    // The leading slash adds no part but makes 8193 characters, so separators count towards the
    // limit.
    auto longer = parse_share_path("/" + path);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), reason::kPathTooLong);
}

TEST(SanitizeFileName, MakesAnyOfferSafe) {
    const std::string long_stem(300, 'x');
    // Results stop at 200 characters. A short extension survives the cut, 196 + 4 for ".pdf", but
    // one of 33 letters does not, and a leading dot does not start an extension. When nothing
    // usable is left, the name becomes "dosya".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "dosya"},
        {"...  ", "dosya"},
        {"\xE2\x80\x8E\xE2\x80\x8F", "dosya"},
        {"a:b?.txt", "a_b_.txt"},
        {"  x.txt  ", "x.txt"},
        {"\xE3\x80\x80x.txt\xC2\xA0", "x.txt"},  // ideographic space and no-break space are White_Space
        {"aux.log", "_aux.log"},
        {"a\x01" "b", "a_b"},
        {"..", "dosya"},
        {long_stem + ".pdf", std::string(196, 'x') + ".pdf"},
        {long_stem + "." + std::string(33, 'e'), (long_stem + "." + std::string(33, 'e')).substr(0, 200)},
        {"." + long_stem, ("." + long_stem).substr(0, 200)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_file_name(in), want) << "input: " << in;
}

TEST(SanitizePeerText, DropsControlsAndKeeps300Characters) {
    EXPECT_EQ(sanitize_peer_text("a\tb\nc\xE2\x80\xAE" "d"), "abcd");
    EXPECT_EQ(sanitize_peer_text(""), "");
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "\xC3\xA7";  // ç
    auto cleaned = sanitize_peer_text(many);
    // 300 characters of two bytes each: the limit counts characters, not bytes.
    EXPECT_EQ(cleaned.size(), 600u);
    // Spaces at the ends stay here, unlike in sanitize_file_name.
    EXPECT_EQ(sanitize_peer_text("  a  b  "), "  a  b  ");
}

TEST(TruncateRemoteText, CutsOnACharacterBoundary) {
    std::string s(8191, 'a');
    // The two-byte letter fills bytes 8192 and 8193, so a cut at 8192 would split it; the whole
    // letter goes and 8191 bytes remain.
    s += "\xC3\xA7";
    EXPECT_EQ(truncate_remote_text(s), std::string(8191, 'a'));
    EXPECT_EQ(truncate_remote_text("short"), "short");
    EXPECT_EQ(truncate_remote_text(std::string(9000, 'b')).size(), 8192u);
}

}  // namespace
}  // namespace ryn::files
