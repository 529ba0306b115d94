/*
 * Checks how listing entries are ordered and how a hex SHA-256 digest is matched against a trailer
 * value. The listing tests sort entries in place and compare names, with a slash marking folders
 * so that kind and position are checked together. The digest tests finish a hash that was fed no
 * data, then alter the hex text's case, length or a single digit.
 */
#include <gtest/gtest.h>

#include "files/digest.hpp"
#include "files/listing_order.hpp"

namespace ryn::files {
namespace {

FileEntry file(std::string name) { return FileEntry{std::move(name), false, 1, std::nullopt}; }
FileEntry folder(std::string name) { return FileEntry{std::move(name), true, 0, std::nullopt}; }

std::vector<std::string> names(const std::vector<FileEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
}

TEST(ListingOrder, FoldersFirstThenLowerCasedBytes) {
    std::vector<FileEntry> v = {file("b"), folder("A"), file("a"), file("B.txt")};
    sort_listing_entries(v);
    EXPECT_EQ(names(v), (std::vector<std::string>{"A/", "a", "b", "B.txt"}));
}

TEST(ListingOrder, EqualLowerCaseKeepsEnumerationOrderAndNonAsciiSortsLast) {
    // "A" and "a" share a key, so input order decides. The bytes C3 A4 land after "z" (7A) only
    // when compared as unsigned values.
    std::vector<FileEntry> v = {file("\xC3\xA4"), file("A"), file("z"), file("a"), file("B")};
    sort_listing_entries(v);
    EXPECT_EQ(names(v), (std::vector<std::string>{"A", "a", "B", "z", "\xC3\xA4"}));
    // Larger than the insertion-sort threshold: still stable.
    std::vector<FileEntry> many;
    for (int i = 0; i < 30; ++i) many.push_back(file(i % 2 ? "X" : "x"));
    // All 30 keys are equal, so size records each entry's starting index and exposes any
    // reordering.
    for (int i = 0; i < 30; ++i) many[static_cast<std::size_t>(i)].size = static_cast<std::uint64_t>(i);
    sort_listing_entries(many);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(many[static_cast<std::size_t>(i)].size, static_cast<std::uint64_t>(i));
}

TEST(ListingOrder, FullLowerCaseMappingWithFinalSigma) {
    // Upper-case "ΟΔΟΣ" lower-cases to "οδος" with the final sigma U+03C2, which sorts before the
    // plain sigma U+03C3 of "οδοσ".
    EXPECT_TRUE(compare_listing_entries(file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), file("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83")));
    // Sorting needs a strict order, so the swapped arguments must give false.
    EXPECT_FALSE(compare_listing_entries(file("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"), file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")));
}

TEST(Digest, HexAndTrailerComparison) {
    Sha256 sha;
    const auto d = sha.finish();
    const auto hex = sha256_to_hex(d);
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(trailer_digest_matches(hex, upper));
    // The 63-digit prefix and the 65-digit extension agree on every shared digit, so only a length
    // check rejects them.
    EXPECT_FALSE(trailer_digest_matches(hex, hex.substr(0, 63)));
    EXPECT_FALSE(trailer_digest_matches(hex, hex + "0"));
}

TEST(Digest, TrailerDifferingInOneDigitAnywhereDoesNotMatch) {
    Sha256 sha;
    const auto hex = sha256_to_hex(sha.finish());
    // The last digit alone, the first alone, one in the middle; each also in upper case.
    for (std::size_t at : {std::size_t{63}, std::size_t{0}, std::size_t{32}}) {
        std::string other = hex;
        // The replacement always differs: at 63, '5' becomes '0'; an existing '0' would become
        // '1'. Being a decimal digit, it survives upper-casing unchanged.
        other[at] = other[at] == '0' ? '1' : '0';
        EXPECT_FALSE(trailer_digest_matches(hex, other)) << "digit " << at;
        for (auto& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_FALSE(trailer_digest_matches(hex, other)) << "digit " << at << " in upper case";
    }
    EXPECT_TRUE(trailer_digest_matches(hex, hex));
}

}  // namespace
}  // namespace ryn::files
