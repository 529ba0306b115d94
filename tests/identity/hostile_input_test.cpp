// Peer certificates and key files come from outside: every mutation of a valid form must be
// answered with a value or an error, never a crash or a read out of bounds (run under ASan).

#include <gtest/gtest.h>

#include <random>

#include "identity/certificate.hpp"
#include "identity/der.hpp"

using namespace ryn::identity;

namespace {

template <class F>
void mutate_all(const std::vector<std::uint8_t>& valid, F check) {
    std::mt19937 rng(1234);
    for (std::size_t cut = 0; cut <= valid.size(); ++cut) check(std::vector<std::uint8_t>(valid.begin(), valid.begin() + cut));
    for (std::size_t i = 0; i < valid.size(); ++i) {
        for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0x80}, std::uint8_t{0x81},
                               std::uint8_t{0x84}, std::uint8_t{0xFF}}) {
            auto m = valid;
            m[i] = v;
            check(m);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        auto m = valid;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
        check(m);
    }
}

}  // namespace

TEST(HostileInput, CertificateReaderSurvivesMutations) {
    auto cert = build_device_certificate(DeviceIdentity::generate());
    ASSERT_TRUE(cert);
    std::size_t accepted = 0;
    mutate_all(cert->chain[0], [&](const std::vector<std::uint8_t>& bytes) {
        auto r = read_certificate_key(bytes);
        if (r) {
            ++accepted;
        } else {
            EXPECT_FALSE(r.error().empty());
        }
    });
    EXPECT_GT(accepted, 0u);  // edits outside the structure (e.g. the signature) still read
}

TEST(HostileInput, Pkcs8DecoderSurvivesMutations) {
    auto id = DeviceIdentity::generate();
    auto der = encode_identity_pkcs8(id);
    mutate_all(der.copy_out(), [&](const std::vector<std::uint8_t>& bytes) {
        auto r = decode_identity_pkcs8(bytes);
        if (r) {
            // Anything accepted must be a consistent key.
            auto again = encode_identity_pkcs8(*r);
            EXPECT_EQ(decode_identity_pkcs8(again.span())->public_key(), r->public_key());
        }
    });
}

TEST(HostileInput, DerReaderRefusesBadLengths) {
    const std::vector<std::vector<std::uint8_t>> bad{
        {0x30},                          // no length
        {0x30, 0x80, 0x00, 0x00},        // indefinite length
        {0x30, 0x81, 0x05, 1, 2, 3, 4, 5},  // long form for a short length
        {0x30, 0x82, 0x00, 0x90},        // leading zero in the length
        {0x30, 0x85, 1, 0, 0, 0, 0},     // five length bytes
        {0x30, 0x03, 1, 2},              // content cut short
        {0x1F, 0x01, 0x00},              // multi-byte tag
    };
    for (const auto& b : bad) {
        std::span<const std::uint8_t> in(b);
        EXPECT_FALSE(ryn::identity::read(in));
    }
    std::vector<std::uint8_t> good{0x04, 0x81, 0x80};
    good.resize(3 + 0x80, 7);
    std::span<const std::uint8_t> in(good);
    auto item = ryn::identity::read(in);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->content.size(), 0x80u);
    EXPECT_TRUE(in.empty());
}
