/*
 * Feeds CBOR payloads to read_rv_event and compares the decoded events, or the error texts, with
 * expected ones. Payloads come from a byte literal, from the build helper with a CBOR writer, or
 * from the server's own encoder, so the reader is held to the layout the server writes. An event
 * is a one-entry map from its name to a record, and the record may be a map keyed by field name or
 * an array in field order. The table of refused payloads matches parts of the error text, so a
 * change of wording or of a field name shows up here too.
 */
#include "rendezvous/events.hpp"

#include <gtest/gtest.h>

#include "rendezvous/server/codec.hpp"
#include "testing/hex.hpp"
#include "wire/cbor/writer.hpp"

namespace ryn::rendezvous {
namespace {

using ryn::testing::unhex;

SocketAddress addr(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// Outer map, event name, record map, field name, then the address: 18 CB is 203, 18 71 is 113, and
// 19 BA 09 is 0xBA09 = 47625, the port.
const std::vector<std::uint8_t> kPong = unhex(
    "A1 64 50 6F 6E 67 A1 6D 6F 62 73 65 72 76 65 64 5F 61 64 64 72 A1 62 56 34 82 84 18 CB 00 18 71 07 19 BA 09");

// Builds a payload with the writer.
template <class F>
std::vector<std::uint8_t> build(F f) {
    std::vector<std::uint8_t> out;
    wire::cbor::Writer w(out);
    f(w);
    return out;
}

void v4_value(wire::cbor::Writer& w, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    w.map(1);
    w.text("V4");
    w.array(2);
    w.array(4);
    w.uint(a);
    w.uint(b);
    w.uint(c);
    w.uint(d);
    w.uint(port);
}

TEST(RendezvousEvents, PongOfTheExampleInMapAndArrayForm) {
    auto e = read_rv_event(kPong);
    // The streamed e.error() is evaluated only when the assertion fails, so it is not called on a
    // result that holds a value.
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(*e, RvEvent(Pong{addr("203.0.113.7", 47625)}));

    auto array_form = build([](wire::cbor::Writer& w) {
        w.map(1);
        w.text("Pong");
        w.array(1);
        v4_value(w, 203, 0, 113, 7, 47625);
    });
    auto a = read_rv_event(array_form);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(*a, *e);
}

TEST(RendezvousEvents, EveryEventRoundTripsThroughTheServersWriter) {
    identity::Fingerprint fp{};
    // Gives each byte its own value, up to 31 * 7 = 217 for the last of 32, so shifted or swapped
    // bytes would break the comparison.
    for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(i * 7);
    RelayToken token{};
    // With the last byte set and the others zero, a token that is cut short or reversed no longer
    // compares equal.
    token[15] = 0xFF;
    // The values reach the edges of their fields: ids above 32 bits and the largest 64-bit id,
    // port 65535, an empty local list, a list mixing IPv4 and IPv6, and an IPv4-mapped IPv6
    // address.
    const RvEvent events[] = {
        Registered{"123456789", addr("198.51.100.1", 5000)},
        RegisterFailed{RegisterError::ServerFull},
        Peer{1ull << 40, fp, addr("2001:db8::1", 47624), {addr("192.168.1.5", 47624), addr("fe80::1", 1)}},
        Peer{3, fp, addr("127.0.0.1", 1), {}},
        LookupFailed{LookupError::Invalid},
        Incoming{9, fp, "987654321", addr("203.0.113.9", 6000)},
        RelayGrant{~0ull, 65535, token},
        RelayUnavailable{7, RelayError::PeerBusy},
        Pong{addr("::ffff:192.0.2.7", 7)},
    };
    for (const auto& event : events) {
        auto payload = server::rv_event_payload(event);
        auto back = read_rv_event(payload);
        ASSERT_TRUE(back.has_value()) << rv_event_name(event) << ": " << back.error().text();
        EXPECT_EQ(*back, event) << rv_event_name(event);
    }
}

TEST(RendezvousEvents, UnknownKeysAreSkippedWhereverTheyStand) {
    for (bool before : {true, false}) {
        auto payload = build([&](wire::cbor::Writer& w) {
            w.map(1);
            w.text("Pong");
            w.map(2);
            // The unknown entry is "later": {"x": [1, {}]}. The reader has to consume the whole
            // nested value; if it stopped early, the leftovers would be taken for the next key
            // when the entry stands before observed_addr.
            auto extra = [&] {
                w.text("later");
                w.map(1);
                w.text("x");
                w.array(2);
                w.uint(1);
                w.map(0);
            };
            if (before) extra();
            w.text("observed_addr");
            v4_value(w, 10, 0, 0, 1, 2);
            if (!before) extra();
        });
        auto e = read_rv_event(payload);
        ASSERT_TRUE(e.has_value()) << e.error().text();
        EXPECT_EQ(*e, RvEvent(Pong{addr("10.0.0.1", 2)}));
    }
}

TEST(RendezvousEvents, RefusedFormsAndTheirFaults) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        const char* expected;  // part of the error text
    };
    const Case cases[] = {
        {"duplicate field", build([](wire::cbor::Writer& w) {
             w.map(1);
             w.text("Pong");
             w.map(2);
             w.text("observed_addr");
             v4_value(w, 1, 2, 3, 4, 5);
             w.text("observed_addr");
             v4_value(w, 1, 2, 3, 4, 5);
         }),
         "duplicate field `observed_addr`"},
        {"missing field", build([](wire::cbor::Writer& w) {
             w.map(1);
             w.text("Pong");
             w.map(0);
         }),
         "missing field `observed_addr`"},
        {"first missing field by declaration order", build([](wire::cbor::Writer& w) {
             // Both fields of the record are absent, and the error names the one declared first.
             w.map(1);
             w.text("Registered");
             w.map(0);
         }),
         "missing field `device_id`"},
        {"short array", build([](wire::cbor::Writer& w) {
             // Ends after the session id and the fingerprint. The error reports the 2 elements
             // present, not the number wanted.
             w.map(1);
             w.text("Peer");
             w.array(2);
             w.uint(1);
             w.bytes(std::vector<std::uint8_t>(32, 1));
         }),
         "invalid length 2"},
        {"lower-case name", build([](wire::cbor::Writer& w) {
             w.map(1);
             w.text("pong");
             w.map(0);
         }),
         "unknown variant `pong`"},
        {"integer key", build([](wire::cbor::Writer& w) {
             w.map(1);
             w.uint(7);
             w.map(0);
         }),
         "invalid type"},
        {"two entries", build([](wire::cbor::Writer& w) {
             // The outer map must hold exactly one entry, even if the second repeats the first. An
             // "invalid type" instead of a missing field shows that this is refused before the
             // empty record is examined.
             w.map(2);
             w.text("Pong");
             w.map(0);
             w.text("Pong");
             w.map(0);
         }),
         "invalid type"},
        {"fingerprint of 31 bytes", build([](wire::cbor::Writer& w) {
             // The other three elements are well formed, so the length fault can come only from
             // the fingerprint.
             w.map(1);
             w.text("Incoming");
             w.array(4);
             w.uint(1);
             w.bytes(std::vector<std::uint8_t>(31, 1));
             w.text("123456789");
             v4_value(w, 1, 2, 3, 4, 5);
         }),
         "invalid length 31"},
        {"port 65536", build([](wire::cbor::Writer& w) {
             // One more than a 16-bit port can hold. Narrowing it without a range check would give
             // port 0.
             w.map(1);
             w.text("RelayGrant");
             w.array(3);
             w.uint(1);
             w.uint(65536);
             w.bytes(std::vector<std::uint8_t>(16, 1));
         }),
         "invalid value: integer `65536`"},
        {"negative session", build([](wire::cbor::Writer& w) {
             w.map(1);
             w.text("RelayUnavailable");
             w.array(2);
             w.sint(-1);
             w.text("Full");
         }),
         "negative"},
        {"unknown relay reason", build([](wire::cbor::Writer& w) {
             // The expected text lists the accepted reasons in order, so adding, renaming or
             // reordering one means changing this case as well.
             w.map(1);
             w.text("RelayUnavailable");
             w.array(2);
             w.uint(7);
             w.text("Overloaded");
         }),
         "unknown variant `Overloaded`, expected one of `Full`, `UnknownSession`, `PeerGone`, `PeerBusy`, `Disabled`"},
        {"address kind V5", build([](wire::cbor::Writer& w) {
             w.map(1);
             w.text("Pong");
             w.array(1);
             w.map(1);
             w.text("V5");
             w.array(0);
         }),
         "unknown variant `V5`, expected one of `V4`, `V6`"},
        {"tag in front of the record", build([](wire::cbor::Writer& w) {
             // Between the event name and its record a tag is an error, unlike the tags in front
             // of the outer map, a key or a text value, which
             // FingerprintAsBytesOrArrayAndTagsIgnored expects to be skipped.
             w.map(1);
             w.text("Pong");
             w.tag(6);
             w.map(0);
         }),
         "invalid type"},
        {"bare name", build([](wire::cbor::Writer& w) { w.text("Pong"); }), "Io("},
    };
    for (const auto& c : cases) {
        auto e = read_rv_event(c.payload);
        ASSERT_FALSE(e.has_value()) << c.what;
        EXPECT_NE(e.error().text().find(c.expected), std::string::npos) << c.what << ": " << e.error().text();
    }
}

TEST(RendezvousEvents, FingerprintAsBytesOrArrayAndTagsIgnored) {
    // One byte longer than a fingerprint. The byte string form carries all 33 and the array form
    // the first 32, and both must decode to the same event, so the surplus byte is dropped. A
    // string that is too short is refused instead, as the 31-byte case above shows.
    std::vector<std::uint8_t> fp33(33);
    for (std::size_t i = 0; i < fp33.size(); ++i) fp33[i] = static_cast<std::uint8_t>(i);
    auto with = [&](bool as_bytes) {
        return build([&](wire::cbor::Writer& w) {
            w.tag(55799);
            w.map(1);
            w.text("Incoming");
            w.map(4);
            w.tag(1);
            w.text("session_id");
            w.uint(1);
            w.text("viewer_fingerprint");
            if (as_bytes) {
                w.bytes(fp33);
            } else {
                w.array(32);
                // In CBOR 0 to 23 take one byte and 24 to 31 take two, so the array form covers
                // both integer widths.
                for (std::size_t i = 0; i < 32; ++i) w.uint(i);
            }
            w.text("viewer_id");
            w.tag(0);
            w.text("123456789");
            w.text("viewer_addr");
            v4_value(w, 1, 2, 3, 4, 5);
        });
    };
    auto a = read_rv_event(with(true));
    auto b = read_rv_event(with(false));
    ASSERT_TRUE(a.has_value()) << a.error().text();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ(*a, *b);
}

TEST(RendezvousEvents, NestingBudgetOfAnUnknownValue) {
    // The outer map and the record map are open as well, so 254 arrays make 256 nested containers,
    // which pass, and 255 make 257, which do not.
    for (int depth : {254, 255}) {
        auto payload = build([&](wire::cbor::Writer& w) {
            w.map(1);
            w.text("Pong");
            w.map(2);
            w.text("deep");
            // Each array holds just the next one and the innermost is empty: depth 3 would give
            // [[[]]].
            for (int i = 0; i < depth; ++i) w.array(i + 1 == depth ? 0 : 1);
            w.text("observed_addr");
            // Read after the deep value, so the levels used there must have been given back;
            // otherwise the maps and arrays of this address would exceed the budget in the 254
            // case.
            v4_value(w, 1, 2, 3, 4, 5);
        });
        auto e = read_rv_event(payload);
        if (depth == 254) {
            EXPECT_TRUE(e.has_value()) << e.error().text();
        } else {
            ASSERT_FALSE(e.has_value());
            EXPECT_EQ(e.error().text(), "RecursionLimitExceeded");
        }
    }
}

}  // namespace
}  // namespace ryn::rendezvous
