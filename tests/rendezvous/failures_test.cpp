/*
 * Checks the texts and states a user gets when the rendezvous service fails or is not set up. The
 * first tests build error texts with detail lines, put a self-hosted server's address into a
 * sentence, and go the other way, from a message text to a code and a message to show. The last
 * test turns stored settings into a configuration. Most expected texts come from rv_sentence, so
 * the wording itself is spelled out in few places.
 */
#include "rendezvous/failures.hpp"

#include <gtest/gtest.h>

#include "rendezvous/config.hpp"
#include "base/gcc_false_alarm.hpp"
#include "testing/rv_sentence.hpp"

namespace ryn::rendezvous {
namespace {


TEST(RendezvousFailures, DetailLinesFollowTheMarker) {
    // Without details the text is the bare sentence, with no line break and no marker.
    EXPECT_EQ(rendezvous_error_with_details(RvErrorKind::NoRoute, {}).text(), ryn::testing::rv_sentence(RvErrorKind::NoRoute));
    const std::vector<std::string> lines = {"yerel ağ: a", "doğrudan: b"};
    auto e = rendezvous_error_with_details(RvErrorKind::NoRoute, lines);
    EXPECT_EQ(e.kind(), wire::TransportErrorKind::Rendezvous);
    EXPECT_EQ(e.rv_kind(), RvErrorKind::NoRoute);
    // The details follow on one new line after the marker, joined by "; " in the order given.
    EXPECT_EQ(e.text(), ryn::testing::rv_sentence(RvErrorKind::NoRoute) + "\nAyrıntı: yerel ağ: a; doğrudan: b");

    std::vector<std::string> details;
    const auto timeout = TransportError::timeout("x");
    // Appends one line made of the label, ": " and the display text of the error, ready to be
    // passed on as a detail.
    push_error_detail(details, "aktarıcı", timeout);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0], "aktarıcı: " + wire::transport_error_display(timeout));
}

TEST(RendezvousFailures, SelfHostedServerIsNamedByItsAddress) {
    const std::string unreachable = ryn::testing::rv_sentence(RvErrorKind::Unreachable);
    // The address takes the place of the words that name the publisher's server, and the rest of
    // the sentence stays. With an empty address there is nothing to insert, so the sentence comes
    // back unchanged.
    EXPECT_EQ(name_server(unreachable, "10.0.0.5:47625"),
              "10.0.0.5:47625 bağlantı sunucusuna ulaşılamıyor. İnternet bağlantınızı kontrol edin.");
    EXPECT_EQ(name_server(unreachable, ""), unreachable);
    // Texts that do not name the publisher's server stay as they are.
    EXPECT_EQ(name_server(ryn::testing::rv_sentence(RvErrorKind::ServerFull), "rv.ornek.net:47625"), ryn::testing::rv_sentence(RvErrorKind::ServerFull));
}

TEST(RendezvousFailures, CodeFromMessage) {
    struct Case {
        std::string text;
        const char* code;
        std::string message;
    };
    const std::string full = ryn::testing::rv_sentence(RvErrorKind::ServerFull);
    std::string changed = ryn::testing::rv_sentence(RvErrorKind::Unreachable);
    // One different byte is enough for the text to match no known sentence, so it gets the general
    // code rv_offline and is passed through as the message.
    changed[0] = 'X';
    // Longer than the 300 characters a message may keep: the expected result is the first 300 and
    // an ellipsis.
    const std::string long_line(400, 'a');
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    const Case cases[] = {
        {full + "\r\nAyrıntı: x", "rv_server_full", full},
        {" " + ryn::testing::rv_sentence(RvErrorKind::Version) + " ", "rv_version", ryn::testing::rv_sentence(RvErrorKind::Version)},
        {changed, "rv_offline", changed},
        {"", "rv_unreachable", ryn::testing::rv_sentence(RvErrorKind::Unreachable)},
        {"   ", "rv_unreachable", ryn::testing::rv_sentence(RvErrorKind::Unreachable)},
        {long_line, "rv_offline", std::string(300, 'a') + "…"},
        {"a\tb", "rv_offline", "a b"},
    };
    RYN_GCC_FALSE_ALARM_END
    for (const auto& c : cases) {
        // Known sentences are recognised after outer blanks and a following detail line are
        // removed. Blank text counts as unreachable and gets that sentence, and a tab inside
        // unknown text becomes a space.
        auto r = rv_code_from_message(c.text);
        EXPECT_EQ(r.code, c.code) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
    }
}

TEST(RendezvousConfig, SettingsToConfiguration) {
    // A fingerprint is written as 64 hexadecimal digits. The bad keys in the table differ from
    // this one in a single respect: "0x" plus 62 digits and the key with a blank inside still have
    // 64 characters, so a length check alone would let them through.
    const std::string key(64, 'a');
    const std::string upper(64, 'A');
    using K = RendezvousSetting::Kind;
    struct Case {
        const char* what;
        // The settings are the on/off switch, the server and the key. The switch wins over the
        // values: when it is off, unusable values still give Off and not NotConfigured.
        RendezvousSettings settings;
        K kind;
        // Null where no configuration is expected; the loop then checks the kind alone.
        const char* server;
    };
    RYN_GCC_FALSE_ALARM_BEGIN("-Wrestrict")  // g++ 12 sees "x" + std::string as an overlapping copy (GCC bug 105329)
    const Case cases[] = {
        {"off wins", {false, "x", "yz"}, K::Off, nullptr},
        {"trimmed server", {true, "  192.0.2.10:47625\n", key}, K::Configured, "192.0.2.10:47625"},
        {"blank server is a value", {true, "   ", key}, K::NotConfigured, nullptr},
        {"key with blanks around", {true, "a:1", " " + upper + "\n"}, K::Configured, "a:1"},
        {"63 digits", {true, "a:1", key.substr(1)}, K::NotConfigured, nullptr},
        {"65 digits", {true, "a:1", key + "a"}, K::NotConfigured, nullptr},
        {"blank inside", {true, "a:1", key.substr(0, 31) + " " + key.substr(32)}, K::NotConfigured, nullptr},
        {"0x prefix", {true, "a:1", "0x" + key.substr(2)}, K::NotConfigured, nullptr},
        {"a g", {true, "a:1", "g" + key.substr(1)}, K::NotConfigured, nullptr},
        {"no port is accepted here", {true, "192.0.2.10", key}, K::Configured, "192.0.2.10"},
    };
    RYN_GCC_FALSE_ALARM_END
    for (const auto& c : cases) {
        auto s = rendezvous_config_from_settings(c.settings);
        EXPECT_EQ(s.kind, c.kind) << c.what;
        if (c.server) {
            ASSERT_TRUE(s.config.has_value()) << c.what;
            EXPECT_EQ(s.config->server, c.server) << c.what;
        }
    }
    // Neither setting: the build's own server when it was given one, else nothing is configured
    // (never a made-up server that can only fail).
    const auto absent = rendezvous_config_from_settings({true, std::nullopt, std::nullopt});
    // The outcome depends on how the build was set up, so both branches are valid. A build without
    // a default server must not carry a default fingerprint either.
    if (default_rendezvous_server().empty()) {
        EXPECT_TRUE(default_rendezvous_fingerprint().empty());
        EXPECT_EQ(absent.kind, K::NotConfigured);
        EXPECT_FALSE(absent.config.has_value());
    } else {
        // Has to stop the test on failure, because the next lines dereference the configuration.
        ASSERT_EQ(absent.kind, K::Configured);
        EXPECT_EQ(absent.config->server, default_rendezvous_server());
        EXPECT_EQ(absent.config->fingerprint, *identity::parse_fingerprint_hex(default_rendezvous_fingerprint()));
    }
    // One setting given, the other left to a build without a server: still not configured.
    EXPECT_EQ(rendezvous_config_from_settings({true, "192.0.2.10:47625", std::nullopt}).kind,
              default_rendezvous_fingerprint().empty() ? K::NotConfigured : K::Configured);

    auto lower = parse_rendezvous_config("a:1", key);
    auto up = parse_rendezvous_config("a:1", upper);
    ASSERT_TRUE(lower && up);
    // Upper and lower case digits parse to the same fingerprint, so the comparison is on the
    // parsed value, not on the text.
    EXPECT_EQ(lower->fingerprint, up->fingerprint);
    // Called directly, the parser reports an empty server as an error of kind NotConfigured, where
    // the settings function returns a kind.
    auto bad = parse_rendezvous_config("", key);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().rv_kind(), RvErrorKind::NotConfigured);
    EXPECT_EQ(bad.error().text(), ryn::testing::rv_sentence(RvErrorKind::NotConfigured));
}

}  // namespace
}  // namespace ryn::rendezvous
