/*
 * Builds a device's self-signed X.509 certificate and extracts the 32-byte key from a given one.
 * The name, validity and key are encoded into the part to be signed, the device key signs exactly
 * those bytes, and both are wrapped together with the algorithm. Serial and dates come from the
 * key and from constants, not from a random source or the clock. Reading lets GnuTLS judge the
 * certificate first and then walks its DER fields by position.
 */
#include "identity/certificate.hpp"

#include <gnutls/gnutls.h>
#include <algorithm>
#include <gnutls/x509.h>

#include "identity/der.hpp"
#include "identity/fingerprint.hpp"

namespace ryn::identity {

namespace {

constexpr std::string_view kEd25519 = "1.3.101.112";
constexpr std::string_view kCommonName = "2.5.4.3";
// 2025-01-01 00:00:00 UTC as UTCTime and 2099-01-01 00:00:00 UTC as GeneralizedTime.
constexpr std::string_view kNotBefore = "250101000000Z";
// UTCTime has a two-digit year, and X.509 reads 99 as 1999, so this date needs the four-digit
// form.
constexpr std::string_view kNotAfter = "20990101000000Z";

// The sequence holds the identifier alone, since Ed25519 has no algorithm parameters, not even a
// NULL.
identity::Bytes ed25519_algorithm() { return identity::sequence({identity::oid(kEd25519)}); }

identity::Bytes name_with_common_name(std::string_view common_name) {
    auto attr = identity::sequence({identity::oid(kCommonName), identity::text(identity::kUtf8String, common_name)});
    return identity::sequence({identity::set({attr})});
}

}  // namespace

std::vector<std::uint8_t> ed25519_spki(std::span<const std::uint8_t> key_bits) {
    // A 32-byte key gives 44 bytes: 2 of outer header, 7 of algorithm and 35 of bit string.
    return identity::sequence({ed25519_algorithm(), identity::bit_string(key_bits)});
}

std::vector<std::uint8_t> certificate_tbs(std::span<const std::uint8_t> serial_magnitude,
                                          std::string_view common_name,
                                          std::span<const std::uint8_t> spki_der) {
    // X.509 counts versions from zero, so version 3 is written as the integer 2 inside an explicit
    // context tag.
    const std::uint8_t version_v3[] = {0xA0, 0x03, 0x02, 0x01, 0x02};
    auto name = name_with_common_name(common_name);
    auto validity = identity::sequence({identity::text(identity::kUtcTime, kNotBefore), identity::text(identity::kGeneralizedTime, kNotAfter)});
    return identity::sequence({version_v3, identity::unsigned_integer(serial_magnitude), ed25519_algorithm(), name, validity,
                          name, spki_der});
}

std::vector<std::uint8_t> assemble_certificate(std::span<const std::uint8_t> tbs,
                                               std::span<const std::uint8_t> signature) {
    // The algorithm here must equal the one inside `tbs`, so both come from the same helper. `tbs`
    // goes in unchanged, because the signature covers those exact bytes.
    return identity::sequence({tbs, ed25519_algorithm(), identity::bit_string(signature)});
}

base::Result<DeviceCertificate, std::string> build_device_certificate(const DeviceIdentity& identity) {
    const auto info = IdentityInfo::from_public_key(identity.public_key());
    SecretBytes pkcs8 = encode_identity_pkcs8(identity);
    // Read the key back from its encoded form, as a TLS layer would, so that the key we sign
    // with is exactly the one handed over with the certificate.
    auto key = decode_identity_pkcs8(pkcs8.span());
    if (!key) return base::Err{"anahtar içe aktarılamadı: " + key.error()};

    auto fp = fingerprint_of_key(key->public_key());
    std::array<std::uint8_t, 20> serial{};
    std::copy_n(fp.begin(), serial.size(), serial.begin());
    // With the top bit set, unsigned_integer would put a zero byte in front and make 21 bytes, one
    // more than X.509 allows for a serial.
    serial[0] &= 0x7F;

    auto tbs = certificate_tbs(serial, info.device_id, ed25519_spki(key->public_key()));
    auto signature = key->sign(tbs);
    DeviceCertificate out;
    out.chain.push_back(assemble_certificate(tbs, signature));
    out.private_key_pkcs8 = encode_identity_pkcs8_v0(*key);
    return out;
}

base::Result<PublicKey, std::string> read_certificate_key(std::span<const std::uint8_t> der_bytes) {
    // The X.509 parser decides whether this is a certificate at all.
    gnutls_x509_crt_t crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&crt); rc < 0) return base::Err{std::string("sertifika çözümlenemedi: ") + gnutls_strerror(rc)};
    gnutls_datum_t datum{const_cast<unsigned char*>(der_bytes.data()), static_cast<unsigned>(der_bytes.size())};
    // The datum's size field is a 32-bit unsigned, so a longer input would have been cut by the
    // cast; it is refused without being parsed.
    int rc = der_bytes.size() > 0xFFFFFFFFu ? GNUTLS_E_ASN1_DER_ERROR : gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER);
    // Released before the result is tested, so success and failure both free it.
    gnutls_x509_crt_deinit(crt);
    if (rc < 0) return base::Err{std::string("sertifika çözümlenemedi: ") + gnutls_strerror(rc)};

    // Only the subject key's length counts; walk to subjectPublicKeyInfo ourselves, as the parser
    // would refuse to hand out a key of an algorithm it does not know.
    auto fail = [] { return base::Err{std::string("sertifika çözümlenemedi: subjectPublicKeyInfo bulunamadı")}; };
    auto in = der_bytes;
    auto cert = identity::read(in);
    if (!cert || cert->tag != identity::kSequence) return fail();
    auto body = cert->content;
    auto tbs = identity::read(body);
    if (!tbs || tbs->tag != identity::kSequence) return fail();
    auto fields = tbs->content;
    // The read inside the condition is what steps past the version field. A version 1 certificate
    // omits that field and starts at the serial.
    if (!fields.empty() && fields[0] == 0xA0 && !identity::read(fields)) return fail();
    for (int i = 0; i < 5; ++i) {  // serial, signature, issuer, validity, subject
        if (!identity::read(fields)) return fail();
    }
    auto spki = identity::read(fields);
    if (!spki || spki->tag != identity::kSequence) return fail();
    auto spki_body = spki->content;
    auto alg = identity::read(spki_body);
    auto bits = identity::read(spki_body);
    if (!alg || !bits || bits->tag != identity::kBitString || bits->content.empty()) return fail();
    auto key = bits->content.subspan(1);
    // The first content byte counts the unused bits, so a fitting key has 33 content bytes: a zero
    // and then the 32 key bytes. The emptiness test above makes reading that byte possible.
    if (bits->content[0] != 0 || key.size() != 32) return base::Err{std::string(kKeyNotEd25519)};
    PublicKey out{};
    std::copy(key.begin(), key.end(), out.begin());
    return out;
}

}  // namespace ryn::identity
