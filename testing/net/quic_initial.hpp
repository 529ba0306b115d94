#pragma once
// Hand-made client Initial packets, protected with the keys every QUIC endpoint derives from the
// destination connection ID (RFC 9001 section 5), so tests and fuzz targets can put any
// ClientHello bytes in front of a server endpoint. Header-only and GnuTLS-only: the fuzz targets
// include it without the rest of the test library.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ryn::testing {

inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::uint32_t kVersion2Draft = 0x709a50c4;
inline constexpr std::size_t kInitialDatagramSize = 1200;

namespace initial_detail {

inline void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put24(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(out, v);
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}

// One TLS extension: type, 2-byte length, body.
inline void put_extension(std::vector<std::uint8_t>& out, std::uint16_t type, const std::vector<std::uint8_t>& body) {
    put16(out, type);
    put16(out, body.size());
    put_bytes(out, body);
}

inline void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// HKDF-Expand-Label with an empty context (RFC 8446 section 7.1).
inline std::vector<std::uint8_t> expand_label(std::span<const std::uint8_t> secret, std::string_view label,
                                              std::size_t length) {
    std::vector<std::uint8_t> info;
    put16(info, length);
    std::string full = "tls13 " + std::string(label);
    info.push_back(static_cast<std::uint8_t>(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);
    gnutls_datum_t key{const_cast<std::uint8_t*>(secret.data()), static_cast<unsigned>(secret.size())};
    gnutls_datum_t inf{info.data(), static_cast<unsigned>(info.size())};
    std::vector<std::uint8_t> out(length);
    check(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &inf, out.data(), out.size()), "hkdf expand");
    return out;
}

// AES-128 of one block: CBC with a zero IV over a single block is the plain block cipher.
inline std::array<std::uint8_t, 16> aes_block(std::span<const std::uint8_t> key, const std::uint8_t* block) {
    std::array<std::uint8_t, 16> iv{};
    gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_datum_t v{iv.data(), static_cast<unsigned>(iv.size())};
    gnutls_cipher_hd_t h = nullptr;
    check(gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &v), "aes init");
    std::array<std::uint8_t, 16> out{};
    int rv = gnutls_cipher_encrypt2(h, block, 16, out.data(), out.size());
    gnutls_cipher_deinit(h);
    check(rv, "aes");
    return out;
}

}  // namespace initial_detail

struct InitialKeys {
    std::vector<std::uint8_t> key, iv, hp;
};

// The client's Initial packet protection keys for `dcid` (version 1, or the version 2 draft with
// its own salt and labels).
inline InitialKeys client_initial_keys(std::uint32_t version, std::span<const std::uint8_t> dcid) {
    using namespace initial_detail;
    const bool v2 = version == kVersion2Draft;
    static constexpr std::uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    static constexpr std::uint8_t kSaltV2Draft[20] = {0xa7, 0x07, 0xc2, 0x03, 0xa5, 0x9b, 0x47, 0x18, 0x4a, 0x1d,
                                                      0x62, 0xca, 0x57, 0x04, 0x06, 0xea, 0x7a, 0xe3, 0xe5, 0xd3};
    const std::string prefix = v2 ? "quicv2 " : "quic ";
    std::array<std::uint8_t, 32> initial_secret{};
    gnutls_datum_t ikm{const_cast<std::uint8_t*>(dcid.data()), static_cast<unsigned>(dcid.size())};
    gnutls_datum_t salt{const_cast<std::uint8_t*>(v2 ? kSaltV2Draft : kSaltV1), 20};
    initial_detail::check(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial_secret.data()), "hkdf extract");
    auto client_secret = initial_detail::expand_label(initial_secret, "client in", 32);
    return {initial_detail::expand_label(client_secret, prefix + "key", 16), initial_detail::expand_label(client_secret, prefix + "iv", 12),
            expand_label(client_secret, prefix + "hp", 16)};
}

struct ClientHelloOptions {
    bool transport_parameters = true;            // the quic_transport_parameters extension
    std::vector<std::uint8_t> source_cid;        // its initial_source_connection_id
    bool tls13 = true;                           // false: no supported_versions, a TLS 1.2 hello
    std::uint16_t signature_scheme = 0x0807;     // the only one offered (Ed25519 unless told)
    std::vector<std::string> alpn = {};          // application protocols offered; empty: none
};

// A TLS 1.3 ClientHello handshake message as a QUIC client sends it: AES-128-GCM, X25519,
// Ed25519 signatures, and the QUIC transport parameters naming `source_cid` as the initial source
// connection ID; each can be told otherwise.
inline std::vector<std::uint8_t> client_hello(const ClientHelloOptions& o) {
    using namespace initial_detail;
    std::vector<std::uint8_t> body;
    initial_detail::put16(body, 0x0303);
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0xa0 + i));  // random
    body.push_back(0);                                                                 // no session ID
    initial_detail::put16(body, 2);
    initial_detail::put16(body, 0x1301);  // TLS_AES_128_GCM_SHA256
    body.push_back(1);
    body.push_back(0);  // null compression

    std::vector<std::uint8_t> ext;
    initial_detail::put_extension(ext, 0x000a, {0x00, 0x02, 0x00, 0x1d});              // supported_groups: x25519
    initial_detail::put_extension(ext, 0x000d,
                  {0x00, 0x02, static_cast<std::uint8_t>(o.signature_scheme >> 8),
                   static_cast<std::uint8_t>(o.signature_scheme)});  // signature_algorithms
    if (o.tls13) initial_detail::put_extension(ext, 0x002b, {0x02, 0x03, 0x04});      // supported_versions: TLS 1.3
    static constexpr std::uint8_t kShare[32] = {  // an X25519 public key (RFC 7748's example)
        0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
        0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
    std::vector<std::uint8_t> share;
    put16(share, 36);
    put16(share, 0x001d);
    put16(share, 32);
    initial_detail::put_bytes(share, kShare);
    initial_detail::put_extension(ext, 0x0033, share);  // key_share
    if (!o.alpn.empty()) {
        std::vector<std::uint8_t> list;
        for (const auto& p : o.alpn) {
            list.push_back(static_cast<std::uint8_t>(p.size()));
            list.insert(list.end(), p.begin(), p.end());
        }
        std::vector<std::uint8_t> alpn;
        put16(alpn, list.size());
        initial_detail::put_bytes(alpn, list);
        put_extension(ext, 0x0010, alpn);  // application_layer_protocol_negotiation
    }
    if (o.transport_parameters) {
        std::vector<std::uint8_t> tp;
        tp.push_back(0x0f);  // initial_source_connection_id
        tp.push_back(static_cast<std::uint8_t>(o.source_cid.size()));
        initial_detail::put_bytes(tp, o.source_cid);
        tp.insert(tp.end(), {0x04, 0x04, 0x80, 0x10, 0x00, 0x00});  // initial_max_data 1 MiB
        put_extension(ext, 0x0039, tp);
    }
    put16(body, ext.size());
    initial_detail::put_bytes(body, ext);

    std::vector<std::uint8_t> msg;
    msg.push_back(1);  // client_hello
    initial_detail::put24(msg, body.size());
    initial_detail::put_bytes(msg, body);
    return msg;
}

struct InitialOptions {
    std::uint32_t version = kVersion1;
    std::vector<std::uint8_t> dcid = std::vector<std::uint8_t>(8, 0x83);
    std::vector<std::uint8_t> scid = std::vector<std::uint8_t>(8, 0x5c);
    std::uint32_t packet_number = 0;
    std::size_t datagram_size = kInitialDatagramSize;  // padded up to this size
    std::uint16_t crypto_offset = 0;                   // where the CRYPTO frame's bytes belong (< 16384)
};

// A client Initial packet carrying `crypto` in one CRYPTO frame at `o.crypto_offset`, padded and protected
// with the client Initial keys of `o.dcid` for version 1 or the version 2 draft. Crypto data too
// long for the datagram is cut to fit.
inline std::vector<std::uint8_t> protected_initial(const InitialOptions& o, std::span<const std::uint8_t> crypto) {
    using namespace initial_detail;
    const bool v2 = o.version == kVersion2Draft;

    auto [key, iv, hp] = client_initial_keys(o.version, o.dcid);

    // Header: long form, fixed bit, Initial type, 4-byte packet number.
    std::vector<std::uint8_t> pkt;
    pkt.push_back(static_cast<std::uint8_t>(0xc0 | (v2 ? 0x10 : 0x00) | 0x03));
    for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<std::uint8_t>(o.version >> s));
    pkt.push_back(static_cast<std::uint8_t>(o.dcid.size()));
    initial_detail::put_bytes(pkt, o.dcid);
    pkt.push_back(static_cast<std::uint8_t>(o.scid.size()));
    initial_detail::put_bytes(pkt, o.scid);
    pkt.push_back(0);  // no token
    const std::size_t length_at = pkt.size();
    const std::size_t header_len = length_at + 2 + 4;
    const std::size_t min_payload = 5 + 16 - 4;  // the sample must fit behind the packet number
    std::size_t payload_len =
        o.datagram_size > header_len + 16 + min_payload ? o.datagram_size - header_len - 16 : min_payload;
    const std::size_t length = 4 + payload_len + 16;
    if (length > 0x3fff) throw std::runtime_error("initial too long");
    initial_detail::put16(pkt, 0x4000 | length);
    for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<std::uint8_t>(o.packet_number >> s));

    // Payload: one CRYPTO frame, then PADDING.
    std::vector<std::uint8_t> plain;
    std::size_t room = payload_len > 5 ? payload_len - 5 : 0;
    std::size_t n = std::min<std::size_t>({crypto.size(), room, 0x3fff});
    plain.push_back(0x06);
    initial_detail::put16(plain, 0x4000 | (o.crypto_offset & 0x3fff));
    initial_detail::put16(plain, 0x4000 | n);
    plain.insert(plain.end(), crypto.begin(), crypto.begin() + static_cast<long>(n));
    plain.resize(payload_len, 0);

    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), iv.data(), 12);
    for (int i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<std::uint8_t>(o.packet_number >> (24 - 8 * i));
    gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
    gnutls_aead_cipher_hd_t aead = nullptr;
    initial_detail::check(gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &k), "aead init");
    std::vector<std::uint8_t> sealed(plain.size() + 16);
    std::size_t sealed_len = sealed.size();
    int rv = gnutls_aead_cipher_encrypt(aead, nonce.data(), nonce.size(), pkt.data(), pkt.size(), 16, plain.data(),
                                        plain.size(), sealed.data(), &sealed_len);
    gnutls_aead_cipher_deinit(aead);
    initial_detail::check(rv, "aead");
    sealed.resize(sealed_len);
    initial_detail::put_bytes(pkt, sealed);

    // Header protection: the mask comes from the 16 bytes 4 after the start of the packet number.
    const std::size_t pn_at = header_len - 4;
    auto mask = initial_detail::aes_block(hp, pkt.data() + pn_at + 4);
    pkt[0] ^= mask[0] & 0x0f;
    for (int i = 0; i < 4; ++i) pkt[pn_at + i] ^= mask[1 + i];
    return pkt;
}

}  // namespace ryn::testing
