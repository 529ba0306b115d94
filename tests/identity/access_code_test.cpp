/*
 * Takes an access code through its whole life: the format rule, the scrypt derivation with its
 * limits, the comparison with a record, and the record's JSON and protected forms. Records made by
 * make_pin_hash carry their own salt and cost, and run_pin_check_job needs nothing but such a
 * record and the entered code. It answers with a plain bool, so a wrong code, a damaged record and
 * one that costs too much all come out as false. The tests that need the reason call
 * derive_pin_hash directly.
 */
#include <gtest/gtest.h>

#include "testing/fake_key_store.hpp"
#include "identity/access_code.hpp"
#include "wire/viewer_control.hpp"
#include "testing/identity_fixtures.hpp"
#include "testing/secret_text.hpp"

using namespace ryn::identity;
using namespace ryn::testing;
using ryn::testing::secret_text;

namespace {
// Borrows the characters without copying them, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(PinFormat, Rules) {
    // Seven characters fall between the two accepted shapes, so "1234567" fails while "12345678"
    // passes as an eight-character code. The two cases with non-ASCII letters are 9 and 8 bytes
    // long, so only the character rule can turn them down. The NUL case states its length of 6, or
    // the string would end at "1234"; its literal is split so that \0 and 6 are not read as one
    // octal escape.
    struct Case {
        std::string code;
        bool valid;
    } cases[] = {
        {"123456", true},
        {"000000", true},
        {"12345", false},
        {"1234567", false},
        {"12345a", false},
        {"123456 ", false},
        {"abcd1234", true},
        {"abcdefgh", true},
        {"12345678", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"abcdefg\xC4\xB1", false},  // Turkish dotless i
        {"abcdef\xC3\xA7", false},
        {"abcd 1234", false},
        {"abcd-1234", false},
        {"", false},
        {std::string("1234\0" "6", 6), false},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(check_pin_format(c.code)), c.valid) << c.code;
    auto e = check_pin_format("x");
    ASSERT_FALSE(e);
    EXPECT_EQ(describe_pin_error(e.error()), "PIN ya 6 rakam ya da 8-64 karakterlik harf/rakam olmalı");
}

// The RFC lists 64 output bytes, the code yields 32. scrypt ends in PBKDF2-HMAC-SHA256, which
// makes each 32-byte block on its own, so the shorter output equals the first half of the longer
// one.
TEST(Scrypt, Rfc7914Vectors) {
    struct Case {
        const char* password;
        const char* salt;
        std::uint8_t log_n;
        std::uint32_t r, p;
        const char* first_32;
    } cases[] = {
        {"", "", 4, 1, 1, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
        {"password", "NaCl", 10, 8, 16, "fdbd3b3503022e9ce32cbf4b30fff9929ef2dade990193adfba0bad98ef7bfaa"},
        {"pleaseletmein", "SodiumChloride", 14, 8, 1, "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
    };
    for (const auto& c : cases) {
        auto out = derive_pin_hash(as_bytes(c.password), as_bytes(c.salt), c.log_n, c.r, c.p);
        ASSERT_TRUE(out) << c.password;
        EXPECT_EQ(to_hex(*out), c.first_32);
    }
}

TEST(Scrypt, ParameterChecks) {
    const std::string salt(16, 's');
    // With N = 2^log_n, the cost is 128·r·N·p bytes: {16, 8, 1} gives 1024 · 65536 = 64 MiB and
    // passes, while {10, 8, 1024} needs a table of just 1 MiB but walks it 1024 times, 1 GiB in
    // all. The first group breaks scrypt's own rules and must report that, not the limit: {16, 1,
    // 1} fails because 16 is not below 16·1.
    struct Case {
        std::uint8_t log_n;
        std::uint32_t r, p;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {14, 8, 1, ""},
        {64, 8, 1, kInvalidScryptParameters},
        {14, 0, 1, kInvalidScryptParameters},
        {14, 8, 0, kInvalidScryptParameters},
        {16, 1, 1, kInvalidScryptParameters},               // log_n must stay below 16·r
        {1, 1u << 15, 1u << 15, kInvalidScryptParameters},  // r·p reaches 2^30
        {60, 0xFFFFFFFFu, 1, kInvalidScryptParameters},     // 128·r·N overflows
        // Accepted by the parameter rules, but far beyond what one attempt may cost.
        {20, 8, 1, kScryptOverLimit},   // RFC 7914 vector 4: 1 GiB
        {40, 8, 1, kScryptOverLimit},
        {10, 8, 1024, kScryptOverLimit},  // little memory, huge work
        {16, 8, 1, ""},                  // 64 MiB: at the limit
    };
    for (const auto& c : cases) {
        auto out = derive_pin_hash(as_bytes("123456"), as_bytes(salt), c.log_n, c.r, c.p);
        if (c.error.empty()) {
            EXPECT_TRUE(out) << int(c.log_n) << " " << c.r << " " << c.p;
        } else {
            ASSERT_FALSE(out) << int(c.log_n) << " " << c.r << " " << c.p;
            EXPECT_EQ(out.error().kind, PinErrorKind::Scrypt);
            EXPECT_EQ(out.error().detail, c.error);
        }
    }
    auto e = derive_pin_hash(as_bytes("x"), as_bytes(salt), 64, 8, 1);
    EXPECT_EQ(describe_pin_error(e.error()), "scrypt hatası: invalid scrypt parameters");
}

TEST(PinCheck, MatchesOnlyTheRightCode) {
    auto record = make_pin_hash("482915");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->salt.size(), 16u);
    EXPECT_EQ(record->hash.size(), 32u);
    // These costs come to 128 · 8 · 2^14 = 16 MiB, a quarter of the default cap, so a new record
    // can be checked without raising the limit.
    EXPECT_EQ(record->log_n, 14);
    EXPECT_EQ(record->r, 8u);
    EXPECT_EQ(record->p, 1u);
    EXPECT_TRUE(run_pin_check_job(secret_text("482915"), *record));
    EXPECT_FALSE(run_pin_check_job(secret_text("482916"), *record));
    // Codes that the format rule would refuse are still legal input here and simply do not match.
    EXPECT_FALSE(run_pin_check_job(secret_text("48291"), *record));
    EXPECT_FALSE(run_pin_check_job(secret_text(""), *record));

    auto again = make_pin_hash("482915");
    ASSERT_TRUE(again);
    EXPECT_NE(again->salt, record->salt);  // a fresh salt every time

    // The format rule applies when a record is made, so no record comes into being for a
    // five-digit code.
    EXPECT_FALSE(make_pin_hash("12345"));
}

// The host checks stored records under the default work cap of 64 MiB. A record at the cap is
// checked as usual; one over it is refused with its text before any work, even for the right code.
TEST(PinCheck, StoredRecordsOnBothSidesOfTheWorkCap) {
    EXPECT_EQ(ScryptLimit{}.max_bytes, 64ull << 20);
    const std::string code = "482915";
    const std::vector<std::uint8_t> salt(kPinSaltSize, 0x5a);
    // The last row keeps the 64 MiB table of the first, but p = 2 doubles the work to 128 MiB. It
    // shows that the cap covers total work and not only memory.
    struct Case {
        const char* what;
        std::uint8_t log_n;
        std::uint32_t r, p;
        bool within;
    } cases[] = {
        {"64 MiB table, one walk", 16, 8, 1, true},
        {"128 MiB table", 17, 8, 1, false},
        {"64 MiB table walked twice", 16, 8, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deriving without a limit gives even the over-cap rows the true hash of the code. A false
        // from the check below can then come only from the cap, not from a mismatch.
        auto hash = derive_pin_hash(as_bytes(code), salt, c.log_n, c.r, c.p, ScryptLimit::unlimited());
        ASSERT_TRUE(hash);
        const PinHash record{salt, c.log_n, c.r, c.p, std::vector<std::uint8_t>(hash->begin(), hash->end())};
        EXPECT_EQ(run_pin_check_job(secret_text(code), record), c.within);
        auto capped = derive_pin_hash(as_bytes(code), salt, c.log_n, c.r, c.p);
        if (c.within) {
            ASSERT_TRUE(capped);
            // The limit decides whether the derivation runs; it must not change the result.
            EXPECT_EQ(*capped, *hash);
        } else {
            ASSERT_FALSE(capped);
            EXPECT_EQ(describe_pin_error(capped.error()), "scrypt hatası: scrypt work over limit");
        }
    }
}

TEST(PinCheck, TheCodeOfADecodedHelloGoesToTheCheckInItsWipingBuffer) {
    auto record = make_pin_hash("482915");
    ASSERT_TRUE(record);
    const std::pair<const char*, bool> cases[] = {{"482915", true}, {"482916", false}, {"", false}};
    for (const auto& [code, matches] : cases) {
        const ryn::wire::ViewerControl sent = ryn::wire::Hello{2, std::nullopt, secret_text(code), 0};
        auto frame = ryn::wire::encode_viewer_control(sent, ryn::wire::kHelloMaxPayload);
        ASSERT_TRUE(frame);
        // The encoded frame starts with a four-byte length, while the decoder takes the payload
        // alone.
        auto decoded = ryn::wire::decode_viewer_control(std::span(*frame).subspan(4));
        ASSERT_TRUE(decoded);
        auto& pin = std::get<ryn::wire::Hello>(*decoded).pin;
        // This holds for the empty code too: an empty pin must arrive as present but empty, not as
        // a missing one.
        ASSERT_TRUE(pin);
        // The move hands the buffer to the check and leaves pin spent, which is fine because each
        // round decodes its own message.
        EXPECT_EQ(run_pin_check_job(std::move(*pin), *record), matches) << code;
    }
}

TEST(PinCheck, DamagedRecordsNeverMatch) {
    auto good = make_pin_hash("Abcdefgh12");
    ASSERT_TRUE(good);
    // Works on a copy, so each case starts from the intact record and good can still be checked at
    // the end.
    auto with = [&](auto change) {
        PinHash r = *good;
        change(r);
        return r;
    };
    // The hash with an extra byte still begins with the right 32 bytes, so lengths must agree as
    // well; the flipped bit sits in the last byte, so a comparison that stops early would miss it.
    // The row with log_n 16 and r 1 breaks the rule that log_n stays below 16·r.
    const PinHash damaged[] = {
        with([](PinHash& r) { r.salt.pop_back(); }),
        with([](PinHash& r) { r.salt.push_back(0); }),
        with([](PinHash& r) { r.r = 0; }),
        with([](PinHash& r) { r.log_n = static_cast<std::uint8_t>(16 * 1); r.r = 1; }),
        with([](PinHash& r) { r.hash.pop_back(); }),
        with([](PinHash& r) { r.hash.push_back(0); }),
        with([](PinHash& r) { r.hash[31] ^= 1; }),
        with([](PinHash& r) { r.log_n = 40; }),  // an edited record asking for 128 TiB
        with([](PinHash& r) { r.p = 1u << 20; }),
    };
    for (const auto& r : damaged) EXPECT_FALSE(run_pin_check_job(secret_text("Abcdefgh12"), r));
    // The untouched record still matches, so the refusals above come from the damage and not from
    // the code.
    EXPECT_TRUE(run_pin_check_job(secret_text("Abcdefgh12"), *good));
}

TEST(PinHashRecord, JsonForm) {
    // Only salt and hash are filled in; the 14, 8 and 1 in the expected text are the defaults of
    // PinHash.
    PinHash r;
    r.salt = std::vector<std::uint8_t>(16, 7);
    r.hash = std::vector<std::uint8_t>(32, 255);
    r.hash[0] = 0;
    auto json = pin_hash_to_json(r);
    EXPECT_EQ(json,
              "{\"salt\":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7],\"log_n\":14,\"r\":8,\"p\":1,\"hash\":[0,255,255,255,255,"
              "255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,"
              "255]}");
    auto back = pin_hash_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // Out-of-range numbers must be refused, not cut to size: 256 would wrap to 0 as a byte, 300 to
    // 44 as log_n, and -1 to 4294967295 as r. The last text lacks p, which gets no default on
    // reading.
    for (const char* bad : {"", "[]", "{\"salt\":[256],\"log_n\":14,\"r\":8,\"p\":1,\"hash\":[]}",
                            "{\"salt\":[],\"log_n\":300,\"r\":8,\"p\":1,\"hash\":[]}",
                            "{\"salt\":[],\"log_n\":14,\"r\":-1,\"p\":1,\"hash\":[]}",
                            "{\"salt\":[],\"log_n\":14,\"r\":8,\"hash\":[]}"}) {
        EXPECT_FALSE(pin_hash_from_json(bad)) << bad;
    }
}

TEST(PinHashRecord, StoredFormRoundTripsThroughProtection) {
    auto store = std::make_shared<ryn::testing::FakeKeyStore>();
    ryn::platform::protect::SecretboxProtector protector({store});
    auto record = make_pin_hash("654321");
    ASSERT_TRUE(record);
    auto stored = encode_stored_pin_hash(*record, protector);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored->find("654321"), std::string::npos);

    // The encoder writes lower-case hex, but the decoder must take upper case as well.
    std::string upper = *stored;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto back = decode_stored_pin_hash(upper, protector);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *record);
    EXPECT_TRUE(run_pin_check_job(secret_text("654321"), *back));

    std::string tampered = *stored;
    // Swaps the last digit for another valid one, so the text is still hex of the same length and
    // must be refused at a later step than the hex decoding.
    tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
    EXPECT_FALSE(decode_stored_pin_hash(tampered, protector));
    EXPECT_FALSE(decode_stored_pin_hash("zz", protector));
    // Comes last because it cuts off the key: from here even the intact text cannot be opened.
    store->set_reachable(false);
    EXPECT_FALSE(decode_stored_pin_hash(*stored, protector));
}
