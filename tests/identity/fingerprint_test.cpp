/*
 * Checks how a public key turns into the identifiers of a device. The key is hashed with SHA-256,
 * and all other forms come from that digest: the first 4 bytes give the device number, the first
 * 16 the display text and all 32 the hex text. IdentityInfo starts from the key and PeerIdentity
 * can start from the digest alone, so both have to agree. Parsing hex leads back to the digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "identity/fingerprint.hpp"
#include "testing/identity_fixtures.hpp"
#include "base/gcc_false_alarm.hpp"

using namespace ryn::identity;
using namespace ryn::testing;

TEST(Fingerprint, OfTheAllZeroKey) {
    PublicKey zeros{};
    auto info = IdentityInfo::from_public_key(zeros);
    EXPECT_EQ(info.fingerprint_display, "66687AAD F862BD77 6C8FC18B 8E9F8E20");
    // The first four bytes, 0x66687AAD, are 1718123181; mod 900000000 that leaves 818123181, and
    // adding 100000000 gives this number.
    EXPECT_EQ(info.device_id, "918123181");
    EXPECT_EQ(info.fingerprint_hex, "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(Fingerprint, DeviceNumberOfFixedKeys) {
    // RFC 8032 test keys: the numbers are SHA-256 of the key, first four bytes, mod 9e8, + 1e8.
    struct Case {
        const char* key;
    } cases[] = {{"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
                 {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"}};
    for (const auto& c : cases) {
        auto key = array_from_hex<32>(c.key);
        auto fp = fingerprint_of_key(key);
        // Big-endian order. The first byte is widened before its shift, since a value such as 0xFF
        // shifted by 24 does not fit a signed int.
        std::uint32_t n = (std::uint32_t{fp[0]} << 24) | (fp[1] << 16) | (fp[2] << 8) | fp[3];
        // The sum lies between 100000000 and 999999999, so it has nine digits and never a leading
        // zero.
        EXPECT_EQ(device_number_of_key(key), std::to_string(100000000u + n % 900000000u));
        EXPECT_EQ(device_number_of_key(key).size(), 9u);
        auto info = IdentityInfo::from_public_key(key);
        EXPECT_EQ(info.device_id, device_number_of_key(key));
        EXPECT_EQ(info.fingerprint_hex, hex_fingerprint_of_key(key));
        EXPECT_EQ(info.fingerprint_display, display_fingerprint_of_key(key));
    }
}

TEST(Fingerprint, DeviceNumberEdges) {
    struct Case {
        std::array<std::uint8_t, 4> first;
        const char* number;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, "100000000"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "794967295"},
        {{0x35, 0xA4, 0xE8, 0xFF}, "999999999"},  // 899999999
        {{0x35, 0xA4, 0xE9, 0x00}, "100000000"},  // 900000000 wraps round
        {{0x00, 0x00, 0x00, 0x01}, "100000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_number_from_fingerprint(c.first), c.number);
}

TEST(Fingerprint, DisplayAndHexCase) {
    Fingerprint fp{};
    // The bytes run from 0xA0 to 0xBF, so each one starts with a letter and a wrong case would
    // show.
    for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto display = display_fingerprint(fp);
    EXPECT_EQ(display, "A0A1A2A3 A4A5A6A7 A8A9AAAB ACADAEAF");
    // 35 = 32 digits for 16 bytes and 3 spaces between the four groups.
    EXPECT_EQ(display.size(), 35u);
    auto hex = encode_hex_lower(fp);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_TRUE(std::none_of(hex.begin(), hex.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }));
    fp[0] = 0x01;
    EXPECT_EQ(display_fingerprint(fp).substr(0, 2), "01");  // leading zero kept
}

TEST(Fingerprint, PeerIdentityMatchesIdentityInfo) {
    auto key = array_from_hex<32>("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
    auto info = IdentityInfo::from_public_key(key);
    auto peer = PeerIdentity::from_fingerprint(fingerprint_of_key(key));
    EXPECT_EQ(peer.device_id, info.device_id);
    EXPECT_EQ(peer.fingerprint_display, info.fingerprint_display);
    EXPECT_EQ(peer.fingerprint_hex, info.fingerprint_hex);
    EXPECT_EQ(peer.fingerprint, fingerprint_of_key(key));
    EXPECT_EQ(PeerIdentity::from_public_key(key), peer);
}

TEST(Fingerprint, ParseHex) {
    const std::string lower = "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string mixed = lower;
    // Upper and lower case meet within one byte, so the digits must be read one by one: F and a
    // give 0xFA.
    mixed[0] = 'F';
    mixed[1] = 'a';

    auto a = parse_fingerprint_hex(lower);
    ASSERT_TRUE(a);
    EXPECT_EQ(encode_hex_lower(*a), lower);
    EXPECT_EQ(parse_fingerprint_hex(upper), a);
    auto m = parse_fingerprint_hex(mixed);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], 0xFA);

    // Apart from the 63, the 65 and the empty one, these strings have 64 characters, so the length
    // alone does not refuse them. A general number parser might accept a sign, a space or 0x, and
    // the colon comes right after 9 in ASCII.
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    const std::string bad[] = {
        lower.substr(0, 63), lower + "0", "0x" + lower.substr(2), " " + lower.substr(1), lower.substr(0, 63) + " ",
        lower.substr(0, 62) + "g0", lower.substr(0, 62) + "+1", lower.substr(0, 62) + ":0", "",
        lower.substr(0, 62) + "\xC3\xA7",
    };
    RYN_GCC_FALSE_ALARM_END
    for (const auto& b : bad) EXPECT_FALSE(parse_fingerprint_hex(b)) << b;
}
