/*
 * Turns an access code into a salted scrypt record and checks presented codes against such a
 * record. Creation checks the format, draws a salt and derives a hash; a check repeats the
 * derivation with the record's own salt and parameters and compares the results. For storage a
 * record passes through JSON, the data protector and hex, and decoding undoes these steps in
 * reverse. Parameters are tested before scrypt runs, because a decoded record can carry numbers
 * far beyond the ones used at creation.
 */
#include "identity/access_code.hpp"

#include "identity/sodium_ready.hpp"
#include "base/wipe.hpp"

#include <sodium.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ryn::identity {

namespace {

PinError scrypt_error(std::string_view text) { return PinError{PinErrorKind::Scrypt, std::string(text)}; }

// a * b, or nothing when the product does not fit in 64 bits.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Wipes a string's bytes when it goes out of scope.
struct WipeString {
    // A reference, so the guard must be declared after its string: it is then destroyed first,
    // while the bytes still exist.
    std::string& s;
    ~WipeString() {
        base::wipe(s.data(), s.size());
    }
};

}  // namespace

std::string describe_pin_error(const PinError& error) {
    if (error.kind == PinErrorKind::Format) return "PIN ya 6 rakam ya da 8-64 karakterlik harf/rakam olmalı";
    return "scrypt hatası: " + error.detail;
}

base::Status<PinError> check_pin_format(std::string_view code) {
    // Plain range tests keep the answer independent of the locale. Bytes from 0x80 up, as in UTF-8
    // letters outside ASCII, match none of the ranges.
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto alnum = [&](unsigned char c) { return digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    bool valid = false;
    // The length picks the rule: "12a456" fails because six characters must all be digits, and a
    // seven-character code fits neither branch, so it stays invalid.
    if (code.size() == 6) {
        valid = std::all_of(code.begin(), code.end(), [&](char c) { return digit(static_cast<unsigned char>(c)); });
    } else if (code.size() >= 8 && code.size() <= 64) {
        valid = std::all_of(code.begin(), code.end(), [&](char c) { return alnum(static_cast<unsigned char>(c)); });
    }
    if (!valid) return base::Err{PinError{PinErrorKind::Format, {}}};
    return base::ok;
}

base::Result<std::array<std::uint8_t, 32>, PinError> derive_pin_hash(std::span<const std::uint8_t> code,
                                                               std::span<const std::uint8_t> salt,
                                                               std::uint8_t log_n, std::uint32_t r,
                                                               std::uint32_t p, ScryptLimit limit) {
    // Shifting a 64-bit value by 64 or more is undefined, and a zero r or p would turn the
    // products below into zero, which would slip under the limit.
    if (log_n >= 64 || r == 0 || p == 0) return base::Err{scrypt_error(kInvalidScryptParameters)};
    const std::uint64_t n = std::uint64_t{1} << log_n;
    // With r 8 a block is 1024 bytes; with log_n 14 there are 16384 of them, so the table takes 16
    // MiB.
    const auto block = mul(128, r);  // bytes of one scrypt block
    const auto rom = block ? mul(*block, n) : std::nullopt;
    const auto scratch = block ? mul(*block, p) : std::nullopt;
    if (!rom || !scratch) return base::Err{scrypt_error(kInvalidScryptParameters)};
    // scrypt requires N to be below 2^(16·r); with r 1, for instance, log_n may be at most 15.
    if (std::uint64_t{log_n} >= 16 * std::uint64_t{r}) return base::Err{scrypt_error(kInvalidScryptParameters)};
    // Both factors are below 2^32, so this product cannot overflow 64 bits and needs no mul().
    if (std::uint64_t{r} * std::uint64_t{p} >= (std::uint64_t{1} << 30)) return base::Err{scrypt_error(kInvalidScryptParameters)};

    // The table of N blocks is the memory one derivation holds; p table fills and walks are its
    // work. Both stay under the limit, whatever a stored record claims (p blocks of scratch are
    // then bounded too).
    const auto work = mul(*rom, p);
    // A product equal to the limit still passes. Under the default 64 MiB, r 8 and log_n 14 allow
    // p up to 4 (4 × 16 MiB), while p 5 needs 80 MiB and is refused.
    if (*rom > limit.max_bytes || !work || *work > limit.max_bytes) return base::Err{scrypt_error(kScryptOverLimit)};

    sodium_ready();
    std::array<std::uint8_t, 32> out{};
    if (crypto_pwhash_scryptsalsa208sha256_ll(code.data(), code.size(), salt.data(), salt.size(), n, r, p,
                                              out.data(), out.size()) != 0) {
        // libsodium refuses what scrypt cannot compute (N = 1) and what it cannot allocate.
        return base::Err{scrypt_error(kInvalidScryptParameters)};
    }
    return out;
}

base::Result<PinHash, PinError> make_pin_hash(std::string_view code) {
    if (auto f = check_pin_format(code); !f) return base::Err{std::move(f).error()};
    sodium_ready();
    PinHash record;
    record.salt.resize(kPinSaltSize);
    // Because of the fresh salt, two records made from the same code differ, so comparing records
    // does not tell whether their codes match.
    randombytes_buf(record.salt.data(), record.salt.size());
    record.log_n = kPinLogN;
    record.r = kPinR;
    record.p = kPinP;
    auto derived = derive_pin_hash(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()), record.salt,
        record.log_n, record.r, record.p);
    if (!derived) return base::Err{std::move(derived).error()};
    record.hash.assign(derived->begin(), derived->end());
    // The record has its own copy by now, so this array can be cleared.
    base::wipe(derived->data(), derived->size());
    return record;
}

// One false stands for a malformed code, a wrong salt length, refused parameters and a plain
// mismatch alike, so the caller cannot tell them apart. The cheap tests come first and spare the
// scrypt run. Both code and record are taken by value, so the job does not depend on the caller's
// objects while it runs.
bool run_pin_check_job(base::SecretBytes code, PinHash stored, ScryptLimit limit) {
    const std::string_view text(reinterpret_cast<const char*>(code.data()), code.size());
    if (!check_pin_format(text)) return false;
    if (stored.salt.size() != kPinSaltSize) return false;
    auto derived = derive_pin_hash(code.span(), stored.salt, stored.log_n, stored.r, stored.p, limit);
    if (!derived) return false;
    bool match = false;
    // sodium_memcmp takes one length for both buffers, so a shorter stored hash would be read past
    // its end without this test. The JSON reader accepts a hash of any length.
    if (stored.hash.size() == derived->size()) {
        match = sodium_memcmp(derived->data(), stored.hash.data(), derived->size()) == 0;
    }
    base::wipe(derived->data(), derived->size());
    return match;
}

// ---- stored form -----------------------------------------------------------------------------

std::string pin_hash_to_json(const PinHash& record) {
    auto list = [](const std::vector<std::uint8_t>& bytes) {
        std::string s = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i) s += ',';
            s += std::to_string(bytes[i]);
        }
        return s + "]";
    };
    // Only fixed keys and decimal numbers are written, so nothing needs escaping. Salt bytes 1 and
    // 255 would appear as [1,255].
    return "{\"salt\":" + list(record.salt) + ",\"log_n\":" + std::to_string(record.log_n) +
           ",\"r\":" + std::to_string(record.r) + ",\"p\":" + std::to_string(record.p) +
           ",\"hash\":" + list(record.hash) + "}";
}

base::Result<PinHash, std::string> pin_hash_from_json(std::string_view json) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::Err{std::string("PIN kaydı JSON değil")};
    auto bytes = [&](const char* key, std::vector<std::uint8_t>& out) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_array()) return false;
        for (const auto& v : *it) {
            // The range is tested before the cast, which would otherwise turn 256 into 0. Negative
            // and fractional numbers are not unsigned and fail too. An empty array is accepted
            // here; run_pin_check_job checks the lengths.
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return false;
            out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
        }
        return true;
    };
    auto number = [&](const char* key, std::uint64_t max, std::uint64_t& out) {
        auto it = doc.find(key);
        // The maximum keeps the later narrowing casts exact: a log_n of 300 would otherwise become
        // 44 in eight bits. Values from 64 to 255 pass here and are refused by derive_pin_hash.
        if (it == doc.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) return false;
        out = it->get<std::uint64_t>();
        return true;
    };
    PinHash record;
    std::uint64_t log_n = 0, r = 0, p = 0;
    if (!bytes("salt", record.salt) || !number("log_n", 255, log_n) || !number("r", 0xFFFFFFFFu, r) ||
        !number("p", 0xFFFFFFFFu, p) || !bytes("hash", record.hash)) {
        return base::Err{std::string("PIN kaydının alanları geçersiz")};
    }
    record.log_n = static_cast<std::uint8_t>(log_n);
    record.r = static_cast<std::uint32_t>(r);
    record.p = static_cast<std::uint32_t>(p);
    return record;
}

base::Result<std::string, std::string> encode_stored_pin_hash(const PinHash& record, platform::protect::DataProtector& protector) {
    std::string json = pin_hash_to_json(record);
    // The guard clears the plain JSON on both ways out, including when the protector fails.
    WipeString wipe_json{json};
    auto blob = dpapi_protect(protector, std::span<const std::uint8_t>(
                                             reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    if (!blob) return base::Err{std::move(blob).error()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(blob->size() * 2);
    for (auto b : *blob) {
        // High half first: byte 0xAF becomes "af".
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0F]);
    }
    return hex;
}

base::Result<PinHash, std::string> decode_stored_pin_hash(std::string_view stored, platform::protect::DataProtector& protector) {
    if (stored.size() % 2 != 0) return base::Err{std::string("PIN kaydı onaltılık değil")};
    std::vector<std::uint8_t> blob(stored.size() / 2);
    std::size_t len = 0;
    // No characters are set to be ignored, so a space or other non-hex character stops the
    // decoding early; the length comparison catches a partial result.
    if (sodium_hex2bin(blob.data(), blob.size(), stored.data(), stored.size(), nullptr, &len, nullptr) != 0 ||
        len != blob.size()) {
        return base::Err{std::string("PIN kaydı onaltılık değil")};
    }
    auto plain = protector.unprotect(blob);
    if (!plain) {
        const auto& e = plain.error();
        if (e.kind == platform::protect::ProtectErrorKind::Io) return base::Err{e.message};
        return base::Err{"CryptUnprotectData hata " + std::to_string(e.code)};
    }
    return pin_hash_from_json(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace ryn::identity
