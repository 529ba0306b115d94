/*
 * Checks whom a policy admits, given a deny list and an optional allow list. A denied fingerprint
 * is refused whatever else holds; otherwise a missing allow list admits everybody and a present
 * one only its members. Both lists can be replaced at run time, also while another thread is
 * asking.
 */
#include <gtest/gtest.h>

#include <thread>

#include "identity/access_policy.hpp"

using namespace ryn::identity;

namespace {
Fingerprint fp(std::uint8_t b) {
    Fingerprint f{};
    f.fill(b);
    return f;
}
}  // namespace

TEST(AccessPolicy, Table) {
    const Fingerprint a = fp(1), b = fp(2), c = fp(3);
    struct Case {
        const char* what;
        std::optional<FingerprintSet> allow;
        FingerprintSet deny;
        Fingerprint who;
        bool allowed;
    } cases[] = {
        {"no lists admit everybody", std::nullopt, {}, a, true},
        {"blocked device", std::nullopt, {a}, a, false},
        {"others than the blocked", std::nullopt, {a}, b, true},
        {"present but empty allow list admits nobody", FingerprintSet{}, {}, a, false},
        {"on the allow list", FingerprintSet{a, b}, {}, b, true},
        {"not on the allow list", FingerprintSet{a, b}, {}, c, false},
        {"block list wins over the allow list", FingerprintSet{a}, {a}, a, false},
    };
    for (const auto& t : cases) {
        AccessPolicy policy(t.allow, t.deny);
        EXPECT_EQ(policy.allows(t.who), t.allowed) << t.what;
    }
}

TEST(AccessPolicy, ListsAreReplacedWhole) {
    AccessPolicy policy;
    EXPECT_TRUE(policy.allows(fp(1)));
    policy.replace_denylist({fp(1)});
    EXPECT_FALSE(policy.allows(fp(1)));
    policy.replace_allowlist(FingerprintSet{fp(2)});
    EXPECT_FALSE(policy.allows(fp(3)));
    EXPECT_TRUE(policy.allows(fp(2)));
    EXPECT_TRUE(policy.in_allowlist(fp(2)));
    // Both lists must be reset: with either one left in place, fp(1) would still be refused, as
    // denied or as missing from the allow list.
    policy.replace_allowlist(std::nullopt);
    policy.replace_denylist({});
    EXPECT_TRUE(policy.allows(fp(1)));
    EXPECT_FALSE(policy.in_allowlist(fp(2)));
}

TEST(AccessPolicy, DebugText) {
    AccessPolicy policy(std::nullopt, {fp(0xAB)});
    EXPECT_EQ(policy.debug_text(), "AccessPolicy { allowlist: none, denylist: {" + encode_hex_lower(fp(0xAB)) + "} }");
}

TEST(AccessPolicy, ReadersAndWritersRunTogether) {
    AccessPolicy policy;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The byte wraps every 256 rounds, so fp(7) is denied in some rounds and not in others.
        // The reader therefore ignores the answers; the test is about access from two threads.
        for (int i = 0; i < 2000; ++i) {
            policy.replace_denylist({fp(static_cast<std::uint8_t>(i))});
            policy.replace_allowlist(i % 2 ? std::optional<FingerprintSet>{} : FingerprintSet{fp(7)});
        }
        stop = true;
    });
    std::size_t reads = 0;
    // The body runs before the first look at stop, so there is at least one read even if the
    // writer has already finished.
    do {
        (void)policy.allows(fp(7));
        ++reads;
    } while (!stop);
    writer.join();
    EXPECT_GT(reads, 0u);
}
