/*
 * Pins the stored JSON form of the settings by running the writer and the reader against literal
 * texts and then against each other. Settings from a shared sample are written through a protector
 * backed by a fake key store, and the parsed result keeps addresses, fingerprints and the
 * protected access code as plain text. Both directions return results that have to be tested for
 * success before their value is read.
 */
#include <gtest/gtest.h>

#include <memory>

#include "testing/fake_key_store.hpp"
#include "app/settings/settings_reader.hpp"
#include "app/settings/settings_writer.hpp"
#include "platform/protect/protect.hpp"

namespace {

using namespace ryn::app::settings;
using ryn::testing::FakeKeyStore;
using ryn::platform::protect::SecretboxProtector;

// The default argument is evaluated on each call, so protectors made without one share no store. A
// test passes its own store when it has to change the store's state after the protector is built.
SecretboxProtector make_protector(std::shared_ptr<FakeKeyStore> store = std::make_shared<FakeKeyStore>()) {
    return SecretboxProtector({store});
}

Fingerprint filled(std::uint8_t byte) {
    Fingerprint f;
    f.fill(byte);
    return f;
}

// Port, file sharing, share directory and allowed devices are left at their defaults, so the
// layout test covers those too. A change here has to be matched in that test's expected text.
Settings sample() {
    Settings s;
    s.host_name = "Masa \"1\"";
    s.viewer_name = "Ayşe";
    s.known_hosts.push_back({filled(0xaa), "10.0.0.5:47624", std::nullopt});
    s.monitor_index = 1;
    s.quality = VideoQuality::High;
    s.bind_addr = std::array<std::uint8_t, 4>{192, 168, 1, 20};
    s.blocked_devices.push_back({filled(0xbb), "ofis"});
    s.seen_viewers.push_back(filled(0xcc));
    s.internet_enabled = false;
    s.needs_review = true;
    return s;
}

TEST(SettingsWriter, FixedKeysOrderAndLayout) {
    auto protector = make_protector();
    auto text = write_settings_json(sample(), protector);
    ASSERT_TRUE(text);
    // Compared byte for byte: key order, two-space indent, an empty list as [] on one line, unset
    // values as null instead of a missing key, and no newline after the last brace.
    const std::string expected = R"({
  "port": 47624,
  "host_name": "Masa \"1\"",
  "viewer_name": "Ayşe",
  "pin_protected": null,
  "known_hosts": [
    {
      "fingerprint_hex": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "last_addr": "10.0.0.5:47624",
      "host_name": null
    }
  ],
  "monitor_index": 1,
  "quality": "high",
  "file_sharing": false,
  "share_dir": null,
  "bind_addr": "192.168.1.20",
  "allowlist_enabled": false,
  "allowed_devices": [],
  "blocked_devices": [
    {
      "fingerprint_hex": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "label": "ofis"
    }
  ],
  "seen_viewers": [
    "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
  ],
  "internet_enabled": false,
  "rendezvous_server": null,
  "rendezvous_fingerprint": null,
  "needs_review": true
})";
    EXPECT_EQ(*text, expected);
}

TEST(SettingsWriter, AccessCodeStatesAndRoundTrip) {
    auto protector = make_protector();
    Settings s = sample();
    ryn::identity::PinHash hash{std::vector<std::uint8_t>(16, 7), 14, 8, 1, std::vector<std::uint8_t>(32, 9)};
    s.pin = hash;
    auto first = write_settings_json(s, protector);
    auto second = write_settings_json(s, protector);
    ASSERT_TRUE(first && second);
    auto a = parse_settings_json(*first);
    auto b = parse_settings_json(*second);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->pin_protected && b->pin_protected);
    EXPECT_NE(*a->pin_protected, *b->pin_protected);  // a fresh nonce each time
    // The hash goes out only in its protected form, although the reader still accepts a plain
    // "pin_hash" object.
    EXPECT_EQ(first->find("pin_hash"), std::string::npos);
    // The two stored texts differ, yet both must open to the same hash with the protector that
    // wrote them.
    for (const std::string* stored : {&*a->pin_protected, &*b->pin_protected}) {
        auto opened = ryn::identity::decode_stored_pin_hash(*stored, protector);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, hash);
    }

    // A stored code that could not be opened is written back unchanged. The "zz" is not hex, so
    // the text has to be carried over as it stands and not decoded on the way.
    s.pin = PinUnreadable{"ABCDEF01zz"};
    auto kept = write_settings_json(s, protector);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("\"pin_protected\": \"ABCDEF01zz\""), std::string::npos);

    // A store that cannot be reached fails the whole text.
    auto store = std::make_shared<FakeKeyStore>();
    auto failing = make_protector(store);
    store->set_reachable(false);
    // The hash replaces the unreadable text so that the writer has something to protect and
    // therefore needs the store.
    s.pin = hash;
    EXPECT_FALSE(write_settings_json(s, failing));
}

TEST(SettingsReader, EmptyObjectGivesDefaults) {
    auto f = parse_settings_json(" \r\n\t{}\n ");
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(f->port);
    EXPECT_EQ(f->monitor_index, 0u);
    EXPECT_EQ(f->quality, VideoQuality::Balanced);
    EXPECT_FALSE(f->file_sharing || f->allowlist_enabled || f->needs_review);
    // Tests for an absent value, not for false: a missing key stays distinguishable from a stored
    // false.
    EXPECT_FALSE(f->internet_enabled);
    EXPECT_TRUE(f->known_hosts.empty() && f->seen_viewers.empty());
}

TEST(SettingsReader, AcceptedValues) {
    // Edges that must pass: port 0, the largest 32-bit monitor index, unknown keys at the top
    // level and inside a list entry, and a fingerprint that is not hex. A missing last_addr
    // becomes an empty string, while a missing host_name or label stays unset.
    auto f = parse_settings_json(R"({"port":0,"internet_enabled":null,"yeni":{"a":[1,{"b":2}]},
        "known_hosts":[{"fingerprint_hex":"x","extra":[1]}],"allowed_devices":[{"fingerprint_hex":"y"}],
        "pin_hash":{"salt":[1,2],"log_n":14,"r":8,"p":1,"hash":[255]},"monitor_index":4294967295})");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->port, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(f->internet_enabled);
    ASSERT_EQ(f->known_hosts.size(), 1u);
    EXPECT_EQ(f->known_hosts[0].last_addr, "");
    EXPECT_FALSE(f->known_hosts[0].host_name);
    ASSERT_EQ(f->allowed_devices.size(), 1u);
    EXPECT_FALSE(f->allowed_devices[0].label);
    ASSERT_TRUE(f->pin_hash);
    EXPECT_EQ(f->pin_hash->salt, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(f->monitor_index, 4294967295u);
}

TEST(SettingsReader, RefusedFiles) {
    // Limits are missed by one (65536, 4294967296, 256). Integers must be written without fraction
    // or exponent, so 1.0 and 1e3 fail despite being whole. A repeated key is refused at either
    // level, even when unknown, as are a byte order mark and anything but space after the object.
    const char* const cases[] = {
        R"({"port":65536})",
        R"({"port":-1})",
        R"({"port":1.0})",
        R"({"port":"47624"})",
        R"({"quality":"High"})",
        R"({"quality":null})",
        R"({"port":1,"port":2})",
        R"({"known_hosts":[{"last_addr":"a"}]})",
        R"({"known_hosts":[{"fingerprint_hex":"a","fingerprint_hex":"b"}]})",
        R"({"allowed_devices":[{"label":"a"}]})",
        R"({"pin_hash":{"salt":[],"log_n":14,"r":8,"p":1}})",
        R"({"pin_hash":{"salt":[256],"log_n":14,"r":8,"p":1,"hash":[]}})",
        "\xEF\xBB\xBF{}",
        R"({} x)",
        R"({}{})",
        R"([])",
        R"("x")",
        "",
        R"({"monitor_index":4294967296})",
        R"({"monitor_index":1e3})",
        R"({"seen_viewers":[1]})",
        R"({"known_hosts":null})",
        R"({"file_sharing":1})",
        R"({"a":1,"a":2})",
    };
    for (const char* text : cases) {
        auto f = parse_settings_json(text);
        EXPECT_FALSE(f) << text;
        // EXPECT_FALSE does not stop the loop, so the error is read only when there is one.
        if (!f) {
            EXPECT_NE(f.error().find("satır "), std::string::npos) << f.error();
        }
    }
}

TEST(SettingsReader, ErrorNamesLineAndColumn) {
    auto f = parse_settings_json("{\n  \"port\": 1,\n  \"port\": 2\n}");
    ASSERT_FALSE(f);
    // rfind with position 0 is a prefix test. The error points at the repeated key on the third
    // line, not at its first use on the second.
    EXPECT_EQ(f.error().rfind("satır 3", 0), 0u) << f.error();
}

TEST(SettingsReader, WriterOutputReadsBack) {
    auto protector = make_protector();
    auto text = write_settings_json(sample(), protector);
    ASSERT_TRUE(text);
    auto f = parse_settings_json(*text);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->host_name, "Masa \"1\"");
    EXPECT_EQ(f->bind_addr, "192.168.1.20");
    EXPECT_EQ(f->blocked_devices.size(), 1u);
    // A stored false must come back as a set value, not as an absent one.
    EXPECT_EQ(f->internet_enabled, std::optional<bool>(false));
}

}  // namespace
