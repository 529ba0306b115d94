/*
 * Checks the rules an update has to pass, mostly through tables of inputs and expected results:
 * version text and ordering, which URLs may be contacted, how digests are decoded and compared,
 * what a signature covers, and how a manifest body is read. The last test fixes the JSON form in
 * which the update state is reported. The rules build on each other: the manifest reader leaves an
 * unusable size or digest empty, and the signature check then refuses a manifest lacking either.
 * Refusals come back as values, either an error in a result or an empty optional, so the tests
 * compare those.
 */
#include <gtest/gtest.h>

#include "updater/digests.hpp"
#include "updater/manifest.hpp"
#include "updater/signature.hpp"
#include "updater/update_state.hpp"
#include "updater/update_url.hpp"
#include "updater/versions.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/update/update_fixtures.hpp"

namespace {

using namespace ryn::updater;

// The strict rule for version text. Surrounding spaces are tolerated, and a number may have nine
// digits but not ten. Since 1.2.3-a-b passes, a second hyphen isn't what refuses the last bad
// entry; its length is what sets it apart.
TEST(UpdateVersions, TextRule) {
    for (const char* good : {"1.2.3", "001.2.3", "1.2.3-rc.1", "123456789.0.0", " 1.2.3 ", "1.2.3-a-b"}) {
        EXPECT_TRUE(is_valid_version(good)) << good;
    }
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-", "1.2.3_x", "1234567890.0.0", "v1.2.3", "", "1..3",
                            "1.2.3-ü", "1.2.3-rc.1-aaaaaaaaaaaaaaaaaaaaaaa"}) {
        EXPECT_FALSE(is_valid_version(bad)) << bad;
    }
}

TEST(UpdateVersions, ReadingAndNewer) {
    // Reading is looser than the text rule: any leading lower-case v's are dropped, a plus sign
    // before digits is accepted, and whatever follows the hyphen is ignored.
    EXPECT_EQ(parse_version("v1.5.0"), (VersionTriple{1, 5, 0}));
    EXPECT_EQ(parse_version("vv1.5.0-beta"), (VersionTriple{1, 5, 0}));
    EXPECT_EQ(parse_version("+1.+2.3"), (VersionTriple{1, 2, 3}));
    // The largest 64-bit value still parses; one more, in the list below, overflows and is refused
    // instead of wrapping to 0.
    EXPECT_EQ(parse_version("18446744073709551615.0.0"), (VersionTriple{UINT64_MAX, 0, 0}));
    for (const char* bad : {"V1.5.0", "18446744073709551616.0.0", "1.2", "1.+.3", "1.2.3.4", "1.-2.3", "a.b.c"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
    struct Case {
        const char* manifest;
        const char* current;
        bool newer;
    };
    // Parts compare as numbers, so 1.10.0 beats 1.9.9 although it sorts lower as text. Suffixes
    // don't count, which makes 1.5.0-beta and 1.5.0 equal in both directions, and a version that
    // can't be read is never newer.
    for (const Case& c : std::vector<Case>{{"1.10.0", "1.9.9", true},
                                           {"2.0.0", "1.99.99", true},
                                           {"1.4.0", "1.4.0", false},
                                           {"1.5.0-beta", "1.5.0", false},
                                           {"1.5.0", "1.5.0-beta", false},
                                           {"x", "1.0.0", false},
                                           {"1.3.9", "1.4.0", false}}) {
        EXPECT_EQ(is_newer_manifest(c.manifest, c.current), c.newer) << c.manifest << " " << c.current;
    }
}

TEST(UpdateUrl, Guard) {
    struct Case {
        const char* url;
        bool allow_loopback_http;
        std::optional<UrlRefusal> refusal;
    };
    const std::vector<Case> cases = {
        {"https://guncelleme.example.com/tvano/updates/latest.json", false, std::nullopt},
        {"  https://Guncelleme.Example.com/x  ", false, std::nullopt},
        {"http://guncelleme.example.com/x", false, UrlRefusal::Insecure},
        {"ftp://guncelleme.example.com/x", false, UrlRefusal::Insecure},
        {"gopher://guncelleme.example.com/x", false, UrlRefusal::Insecure},
        {"guncelleme.example.com/x", false, UrlRefusal::Invalid},
        {"https://user@guncelleme.example.com/x", false, UrlRefusal::Invalid},
        {"https://user:pw@guncelleme.example.com/x", false, UrlRefusal::Invalid},
        {"https://metadata.google.internal/x", false, UrlRefusal::RefusedHost},
        {"https://METADATA.GOOGLE.INTERNAL/x", false, UrlRefusal::RefusedHost},
        {"https://foo.Internal/x", false, UrlRefusal::RefusedHost},
        {"https://metadata.goog/x", false, UrlRefusal::RefusedHost},
        {"https://metadata.goog./x", false, UrlRefusal::RefusedHost},
        {"https://[fd00:ec2::254]/x", false, UrlRefusal::RefusedHost},
        {"https://[fd00:0ec2:0:0:0:0:0:254]/x", false, UrlRefusal::RefusedHost},
        {"https://169.254.169.254/x", false, UrlRefusal::RefusedHost},
        {"https://169.254.0.1/x", true, UrlRefusal::RefusedHost},
        {"https://0xa9.0xfe.0xa9.0xfe/x", false, UrlRefusal::RefusedHost},
        {"https://2852039166/x", false, UrlRefusal::RefusedHost},
        {"https://[::ffff:169.254.169.254]/x", false, UrlRefusal::RefusedHost},
        {"https://100.100.100.200/x", false, UrlRefusal::RefusedHost},
        {"https://127.0.0.1/x", false, UrlRefusal::RefusedHost},
        {"https://127.1/x", false, UrlRefusal::RefusedHost},
        {"https://0x7f.1/x", false, UrlRefusal::RefusedHost},
        {"https://2130706433/x", false, UrlRefusal::RefusedHost},
        {"https://0177.0.0.1/x", false, UrlRefusal::RefusedHost},
        {"https://[::1]/x", false, UrlRefusal::RefusedHost},
        {"https://localhost/x", false, UrlRefusal::RefusedHost},
        {"https://a.localhost/x", false, UrlRefusal::RefusedHost},
        {"https://1.2.3.4.5/x", false, UrlRefusal::Invalid},
        {"https://0x100000000/x", false, UrlRefusal::Invalid},
        {"https://256.1.1.1/x", false, UrlRefusal::Invalid},
        {"https://127.0.0.1:8443/x", true, std::nullopt},
        {"https://2130706433:8443/x", true, std::nullopt},
        {"http://127.0.0.1/x", true, std::nullopt},
        {"http://0x7f.1/x", true, std::nullopt},
        {"http://[::1]/x", true, std::nullopt},
        {"http://127.0.0.1/x", false, UrlRefusal::Insecure},
        {"http://localhost/x", true, UrlRefusal::Insecure},
        {"http://10.0.0.1/x", true, UrlRefusal::Insecure},
        {"https://h:99999/x", false, UrlRefusal::Invalid},
    };
    for (const Case& c : cases) {
        auto r = check_update_url(c.url, c.allow_loopback_http);
        if (c.refusal) {
            // Stops the test on an unexpected success, since error() may only be read from a
            // failed result.
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), *c.refusal) << c.url;
        } else {
            EXPECT_TRUE(r) << c.url;
        }
    }
    auto parsed = check_update_url("https://Guncelleme.Example.com:8443/tvano/updates/latest.json", false);
    ASSERT_TRUE(parsed);
    // The host comes back in lower case, so later comparisons needn't care how the URL was typed.
    EXPECT_EQ(parsed->host, "guncelleme.example.com");
    EXPECT_EQ(parsed->port, std::optional<std::uint16_t>(8443));
}

TEST(UpdateUrl, ExactIpv4Reading) {
    using A = std::array<std::uint8_t, 4>;
    // The last part fills all the bytes the earlier parts leave over: in 127.1 the 1 is spread
    // over three bytes, giving 0, 0, 1.
    EXPECT_EQ(parse_ipv4_host("127.1"), (A{127, 0, 0, 1}));
    EXPECT_EQ(parse_ipv4_host("0x7f.1"), (A{127, 0, 0, 1}));
    EXPECT_EQ(parse_ipv4_host("2130706433"), (A{127, 0, 0, 1}));
    EXPECT_EQ(parse_ipv4_host("0177.0.0.01"), (A{127, 0, 0, 1}));
    // 65535 is 0xFFFF and just fills the two remaining bytes as 255.255; 65536 needs a third byte
    // and is refused below.
    EXPECT_EQ(parse_ipv4_host("169.254.65535"), (A{169, 254, 255, 255}));
    EXPECT_EQ(parse_ipv4_host("1.2.3.4."), (A{1, 2, 3, 4}));
    EXPECT_FALSE(parse_ipv4_host("169.254.65536"));
    // A leading zero means octal, where 8 is no digit; 0177 above is 1 * 64 + 7 * 8 + 7 = 127.
    EXPECT_FALSE(parse_ipv4_host("08.1.1.1"));
    EXPECT_FALSE(parse_ipv4_host("1.2.3.4.5"));
    // Only the last label decides, in decimal or hex. Such a host has to be read as an address or
    // refused, as 1.2.3.4.5 is in the guard's table, and not looked up as a name.
    EXPECT_TRUE(host_ends_in_number("a.0x1"));
    EXPECT_TRUE(host_ends_in_number("example.1"));
    EXPECT_FALSE(host_ends_in_number("example.com"));
}

TEST(UpdateUrl, LocationAndOrigin) {
    auto manifest = *check_update_url("https://g.example.com/tvano/updates/latest.json", false);
    struct Case {
        const char* location;
        std::optional<std::string> resolved;
        std::optional<LocationError> error;
    };
    // Locations resolve against the manifest's own URL: paket.deb replaces latest.json, and ../
    // climbs from /tvano/updates/ to /tvano/. A full URL to another host resolves, but a location
    // starting with // is refused, as it would change the host while looking like a path. A
    // backslash is refused too; some URL parsers treat it as a slash.
    const std::vector<Case> cases = {
        {"paket.deb", "https://g.example.com/tvano/updates/paket.deb", std::nullopt},
        {"/dosyalar/paket.deb", "https://g.example.com/dosyalar/paket.deb", std::nullopt},
        {"../paket.deb", "https://g.example.com/tvano/paket.deb", std::nullopt},
        {"", "https://g.example.com/tvano/updates/latest.json", std::nullopt},
        {"https://baska.example.com/p.deb", "https://baska.example.com/p.deb", std::nullopt},
        {"//baska.example.com/p.deb", std::nullopt, LocationError::OffServer},
        {"paket\\x.deb", std::nullopt, LocationError::OffServer},
        {"a b.deb", "https://g.example.com/tvano/updates/a%20b.deb", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = resolve_location(manifest, c.location);
        if (c.error) {
            ASSERT_FALSE(r) << c.location;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << c.location;
            EXPECT_EQ(*r, *c.resolved);
        }
    }
    // Host case doesn't matter and an explicit 443 equals the https default, while another port or
    // host is a different origin.
    EXPECT_TRUE(same_origin(manifest, *check_update_url("https://G.EXAMPLE.com:443/p.deb", false)));
    EXPECT_FALSE(same_origin(manifest, *check_update_url("https://g.example.com:8443/p.deb", false)));
    EXPECT_FALSE(same_origin(manifest, *check_update_url("https://h.example.com/p.deb", false)));
    auto loop = *check_update_url("https://127.0.0.1:5000/m.json", true);
    // Host and port are equal here, so the scheme alone makes the origins differ.
    EXPECT_FALSE(same_origin(loop, *check_update_url("http://127.0.0.1:5000/p.deb", true)));
}

TEST(UpdateDigests, HexOrBase64) {
    const std::vector<std::uint8_t> bytes(32, 0xAB);
    const std::string hex = hex_lower(bytes);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(decode_digest(hex, 32), bytes);
    EXPECT_EQ(decode_digest("  " + upper + " ", 32), bytes);
    const std::string b64 = ryn::testing::base64_of(bytes);
    // 32 bytes are ten groups of three and two bytes over: eleven groups of four characters, the
    // last ending in a single equals sign.
    EXPECT_EQ(b64.size(), 44u);
    EXPECT_EQ(decode_digest(b64, 32), bytes);
    EXPECT_FALSE(decode_digest(hex.substr(1), 32));  // 63 digits: tried as base64, refused
    EXPECT_FALSE(decode_digest(std::string(64, 'z'), 32));  // base64 of 48 bytes
    EXPECT_FALSE(decode_digest(b64.substr(0, 43), 32));  // padding missing
    std::string noncanonical = b64;
    // Character 42 carries the last four data bits, 1011, and two zero bits: 101100 is 44, the
    // letter s. The letter v is 47, 101111, which would decode to the same bytes if the spare bits
    // were ignored, giving one digest two spellings.
    noncanonical[42] = 'v';  // unused low bits set
    EXPECT_FALSE(decode_digest(noncanonical, 32));
    EXPECT_FALSE(decode_digest("", 32));
}

TEST(UpdateDigests, EqualOnlyWhenEveryByteIs) {
    for (std::size_t n : {std::size_t{32}, std::size_t{64}}) {
        std::vector<std::uint8_t> a(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
        EXPECT_TRUE(digests_equal(a, a)) << n;
        // The last, middle and first byte are tried in turn, so a comparison that skips either end
        // or covers only half the length fails.
        for (std::size_t at : {n - 1, n / 2, std::size_t{0}}) {
            auto b = a;
            b[at] ^= 0x01;
            EXPECT_FALSE(digests_equal(a, b)) << n << " bytes, differing at " << at;
        }
        // Every byte of the shorter span matches, so the length alone has to make them unequal.
        EXPECT_FALSE(digests_equal(a, std::span<const std::uint8_t>(a).first(n - 1))) << n;
    }
}

TEST(UpdateSignature, OverTheSpecifiedText) {
    ryn::testing::TestSigner signer;
    ryn::testing::TestSigner other;
    const std::vector<std::uint8_t> digest(32, 0xAB);
    // The parts are joined by line feeds with none at the end; a signer has to produce exactly
    // these bytes.
    EXPECT_EQ(signed_text("1.5.0", 1024, digest), "t-vano-update-v1\n1.5.0\n1024\n" + hex_lower(digest));

    UpdateManifest m;
    m.version = "1.5.0";
    m.size = 1024;
    m.sha256 = hex_lower(digest);
    m.sig = signer.sign("1.5.0", 1024, digest);
    const std::vector<SigningKey> keys = {signer.public_key()};
    // The check returns an error text, or nothing when the signature is good, so EXPECT_FALSE here
    // means the manifest was accepted.
    EXPECT_FALSE(verify_update_signature(keys, m));

    // An invalid key first is skipped; the good one still checks.
    SigningKey invalid{};
    invalid.fill(0xFF);
    EXPECT_FALSE(verify_update_signature(std::vector<SigningKey>{invalid, signer.public_key()}, m));
    EXPECT_TRUE(verify_update_signature(std::vector<SigningKey>{other.public_key()}, m));

    struct Case {
        const char* name;
        std::function<void(UpdateManifest&)> change;
    };
    std::string upper = hex_lower(digest);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const std::vector<Case> failing = {
        {"no signature", [](UpdateManifest& x) { x.sig.reset(); }},
        {"no size", [](UpdateManifest& x) { x.size.reset(); }},
        {"no digest", [](UpdateManifest& x) { x.sha256.reset(); }},
        {"malformed signature", [](UpdateManifest& x) { x.sig = "abc"; }},
        {"padding missing", [](UpdateManifest& x) { x.sig = x.sig->substr(0, x.sig->size() - 2); }},
        {"another size", [](UpdateManifest& x) { x.size = 1025; }},
        {"another version", [](UpdateManifest& x) { x.version = "1.5.1"; }},
        {"signed over upper-case hex",
         [&](UpdateManifest& x) { x.sig = signer.sign_text("t-vano-update-v1\n1.5.0\n1024\n" + upper); }},
    };
    for (const Case& c : failing) {
        // Each case changes a fresh copy of the good manifest, so the failure comes from that one
        // change.
        UpdateManifest copy = m;
        c.change(copy);
        // All these failures give the same text, which therefore doesn't tell which field was at
        // fault.
        EXPECT_EQ(verify_update_signature(keys, copy), std::optional<std::string>(kSignatureFailedText)) << c.name;
    }
    // The manifest may write its digest in upper case or base64; the signed text is lower-case hex.
    UpdateManifest b = m;
    b.sha256 = upper;
    EXPECT_FALSE(verify_update_signature(keys, b));
    b.sha256 = ryn::testing::base64_of(digest);
    EXPECT_FALSE(verify_update_signature(keys, b));
    // No keys: nothing is trusted.
    EXPECT_TRUE(verify_update_signature(std::vector<SigningKey>{}, m));
}

TEST(UpdateSignature, BuildOptionKeys) {
    // An empty option is a valid list of no keys, distinct from the empty optional that malformed
    // input gives. With that list, the signature check above refuses every manifest.
    EXPECT_EQ(parse_signing_keys(""), std::optional<std::vector<SigningKey>>(std::vector<SigningKey>{}));
    // Keys are separated by semicolons, each 64 hex digits in either case.
    auto two = parse_signing_keys(std::string(64, 'a') + ";" + std::string(64, 'B'));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_FALSE(parse_signing_keys(std::string(63, 'a')));
    EXPECT_FALSE(parse_signing_keys(std::string(64, 'g')));
}

TEST(UpdateManifestBody, Fields) {
    auto read = [](const std::string& body) { return read_manifest_body(body); };
    // The result has two layers: an error for a malformed body, and inside a success an optional
    // manifest, empty when the version is missing, null or blank. A lower-case v is stripped; an
    // upper-case one stays and then fails the version rule.
    EXPECT_EQ(read("{\"version\":\"v1.5.0\"}")->value().version, "1.5.0");
    EXPECT_EQ(read("{\"version\":\"V1.5.0\"}").error(), "geçersiz sürüm biçimi: V1.5.0");
    EXPECT_EQ(read("{\"version\":150}").error(), "sürüm metin değil");
    EXPECT_FALSE(read("{\"version\":null}")->has_value());
    EXPECT_FALSE(read("{\"version\":\"  \"}")->has_value());
    EXPECT_FALSE(read("{}")->has_value());
    EXPECT_EQ(read("[1]").error(), "JSON nesnesi değil");
    EXPECT_EQ(read("\"x\"").error(), "JSON nesnesi değil");
    // rfind with position 0 tests for a prefix, so the parser's own wording after it isn't
    // compared.
    EXPECT_EQ(read("nope").error().rfind("JSON değil: ", 0), 0u);
    // The byte 0x01 stands raw inside the string, which JSON forbids, so the parser refuses it
    // before the version rule is applied.
    EXPECT_EQ(read("{\"version\":\"1.2.3\x01x\"}").error().rfind("JSON değil: [json.exception", 0), 0u);

    struct SizeCase {
        const char* json;
        std::optional<std::uint64_t> size;
    };
    // A size may be an unsigned integer or decimal text, trimmed and with an optional plus sign.
    // Anything else, such as 1024.0 or 2^64 as text, leaves the size empty without failing the
    // manifest.
    for (const SizeCase& c : std::vector<SizeCase>{{"1024", 1024},
                                                   {"\"1024\"", 1024},
                                                   {"\" 1024 \"", 1024},
                                                   {"\"+1024\"", 1024},
                                                   {"1024.0", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"\"1e3\"", std::nullopt},
                                                   {"\"18446744073709551616\"", std::nullopt},
                                                   {"true", std::nullopt}}) {
        auto m = read(std::string("{\"version\":\"1.5.0\",\"size\":") + c.json + "}");
        EXPECT_EQ(m->value().size, c.size) << c.json;
    }
    // An empty sha256 and a sig of the wrong type both count as absent. In the notes, the tab and
    // carriage return are removed and the line feed is kept.
    auto m = read("{\"version\":\"1.5.0\",\"path\":\" p.deb \",\"sha256\":\"\",\"sig\":5,\"notes\":\"a\\tb\\r\\nc\"}");
    EXPECT_EQ(m->value().location, std::optional<std::string>("p.deb"));
    EXPECT_FALSE(m->value().sha256);
    EXPECT_FALSE(m->value().sig);
    EXPECT_EQ(m->value().notes, std::optional<std::string>("ab\nc"));
    // With both fields present, url wins over path.
    auto both = read("{\"version\":\"1.5.0\",\"url\":\"u\",\"path\":\"p\"}");
    EXPECT_EQ(both->value().location, std::optional<std::string>("u"));
    std::string long_notes(2500, 'n');
    auto cut = read("{\"version\":\"1.5.0\",\"notes\":\"" + long_notes + "\"}");
    EXPECT_EQ(cut->value().notes->size(), 2000u);
    // 0xC2 0x85 is the control character U+0085 and goes, as does 0x7F. The letter ş is 0xC5 0x9F,
    // so dropping single bytes from 0x80 to 0x9F would damage it; the filter has to work on whole
    // characters.
    EXPECT_EQ(clean_notes("ş\x7f\xc2\x85x"), "şx");
}

TEST(UpdateStateJson, Form) {
    UpdateStateView v;
    v.state.current_version = "1.4.0";
    // Compares the whole text, so field order counts and unset values have to appear as null
    // rather than be left out.
    EXPECT_EQ(write_update_state_json(v),
              "{\"status\":\"bosta\",\"current_version\":\"1.4.0\",\"latest_version\":null,\"available_version\":null,"
              "\"progress_percent\":null,\"error\":null,\"checked_at\":null,\"notes\":null,\"session_active\":false,"
              "\"sharing\":false,\"configured\":true}");
    v.configured = false;
    EXPECT_NE(write_update_state_json(v).find("\"configured\":false"), std::string::npos);
    v.configured = true;
    v.state.status = UpdateStatus::indiriliyor;
    v.state.progress_percent = 42.5;
    v.sharing = true;
    EXPECT_NE(write_update_state_json(v).find("\"status\":\"indiriliyor\""), std::string::npos);
    EXPECT_NE(write_update_state_json(v).find("\"progress_percent\":42.5"), std::string::npos);
    // A whole number keeps its .0, so the field stays recognisable as a fraction.
    v.state.progress_percent = 100.0;
    EXPECT_NE(write_update_state_json(v).find("\"progress_percent\":100.0"), std::string::npos);
    // JSON has no form for NaN or infinity; writing either as it is would make the whole state
    // unreadable.
    v.state.progress_percent = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(write_update_state_json(v).find("\"progress_percent\":null"), std::string::npos);
    v.state.progress_percent = std::numeric_limits<double>::infinity();
    EXPECT_NE(write_update_state_json(v).find("\"progress_percent\":null"), std::string::npos);
}

}  // namespace
