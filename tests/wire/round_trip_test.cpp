// Randomly filled messages of both sets encode and decode back to themselves.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "wire/host_control.hpp"
#include "wire/viewer_control.hpp"
#include "testing/secret_text.hpp"

namespace ryn::wire {
namespace {

// Source of random field values for both tests. The seed is fixed by the test, so the same build
// repeats the same messages and a failure can be run again. Adding, removing or reordering a draw
// changes every message after it.
class Gen {
public:
    explicit Gen(std::uint32_t seed) : rng_(seed) {}

    std::uint64_t u64() {
        // Mix small values (short heads) with full-width ones.
        switch (rng_() % 4) {
            // 0 to 23 fit inside the CBOR head byte itself.
            case 0: return rng_() % 24;
            // The bound lies a little above 65535, so the draw covers three argument widths: 200
            // takes one byte, 300 takes two and 66000 takes four.
            case 1: return rng_() % 70000;
            case 2: return rng_();
            default: return (std::uint64_t{rng_()} << 32) | rng_();
        }
    }
    template <class T>
    T num() {
        // The cast keeps the low bits, so 300 becomes 44 as a uint8_t. Signed types get their
        // negative values this way: 4294967295 becomes -1 as an int32_t.
        return static_cast<T>(u64());
    }
    bool flag() { return rng_() & 1; }
    double real() {
        switch (rng_() % 5) {
            case 0: return static_cast<double>(rng_() % 1000) / 8.0;  // half-exact
            // A value that a float holds exactly, though seldom a half float.
            case 1: return static_cast<double>(static_cast<float>(rng_()) / 3.0f);
            // Any bit pattern can come up, including infinities, subnormals and NaN, which is why
            // the tests cannot compare messages with ==.
            case 2: return std::bit_cast<double>((std::uint64_t{rng_()} << 32) | rng_());
            // Powers of two from 2^-40 to 2^39 reach past both ends of the half-float range, which
            // runs from 2^-24 to 2^15 for such values.
            case 3: return std::ldexp(1.0, static_cast<int>(rng_() % 80) - 40);
            default: return static_cast<double>(rng_()) / 7.0;
        }
    }
    std::string text() {
        // Each piece is one whole character of one to four bytes, so any joined text is valid
        // UTF-8. The quote, backslash and newline are characters that quoted text usually has to
        // escape.
        static const char* pieces[] = {"a", "Z", " ", "\xC3\xA7", "\xC4\x9F", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\", "\n"};
        std::string s;
        const auto n = rng_() % 40;
        // The 10 must match the number of pieces: a larger one would read past the array, a
        // smaller one would leave pieces unused.
        for (std::uint32_t i = 0; i < n; ++i) s += pieces[rng_() % 10];
        return s;
    }
    std::optional<std::string> maybe_text() { return flag() ? std::optional(text()) : std::nullopt; }
    // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
    std::size_t pick(std::size_t n) { return rng_() % n; }

private:
    std::mt19937 rng_;
};

InputEvent random_event(Gen& g) {
    switch (g.pick(4)) {
        // Braces evaluate their values from left to right, so the draws reach the fields in a
        // fixed order. Parentheses would not promise that.
        case 0: return MouseMove{g.real(), g.real()};
        case 1: return MouseButton{g.num<std::uint8_t>(), g.flag()};
        case 2: return Wheel{g.num<std::int32_t>(), g.num<std::int32_t>()};
        default: return Key{g.text(), g.flag()};
    }
}

ViewerControl random_viewer(Gen& g) {
    // The bound is the number of cases including default. A new message kind needs both a case and
    // a higher bound, or it is never drawn.
    switch (g.pick(8)) {
        case 0:
            return Hello{g.num<std::uint16_t>(), g.maybe_text(), ryn::testing::maybe_secret(g.maybe_text()),
                         g.num<std::uint32_t>()};
        case 1: {
            // The count runs from 0 to 39, so empty batches are covered too.
            InputBatch b;
            const auto n = g.pick(40);
            for (std::size_t i = 0; i < n; ++i) b.events.push_back(random_event(g));
            return b;
        }
        case 2: return FileListReq{g.text()};
        case 3: return FileGet{g.num<std::uint32_t>(), g.text()};
        case 4: return FilePutOffer{g.num<std::uint32_t>(), g.text(), g.u64()};
        case 5: return FileCancel{g.num<std::uint32_t>()};
        case 6: return Bye{g.text()};
        default: return RequestKeyframe{};
    }
}

template <class T>
std::optional<T> maybe(Gen& g) {
    return g.flag() ? std::optional<T>(g.num<T>()) : std::nullopt;
}

HostControl random_host(Gen& g) {
    auto info = [&] { return VideoInfo{g.num<std::uint32_t>(), g.num<std::uint32_t>(), g.num<std::uint8_t>()}; };
    switch (g.pick(13)) {
        case 0: return HelloAck{g.num<std::uint16_t>(), g.text(), g.flag() ? std::optional(info()) : std::nullopt,
                                g.num<std::uint32_t>()};
        case 1: return Denied{g.text(), g.num<std::uint16_t>()};
        case 2: return VideoStart{info()};
        case 3: return VideoStop{};
        case 4: {
            FileList l{g.text(), {}};
            const auto n = g.pick(20);
            for (std::size_t i = 0; i < n; ++i) {
                l.entries.push_back(FileEntry{g.text(), g.flag(), g.u64(), maybe<std::int64_t>(g)});
            }
            return l;
        }
        case 5: return FileDataHeader{g.num<std::uint32_t>(), g.u64(), g.text()};
        case 6: return FilePutAccept{g.num<std::uint32_t>(), g.flag()};
        case 7: return FileError{g.num<std::uint32_t>(), g.text()};
        case 8: return Bye{g.text()};
        case 9: return InputStatus{g.flag(), g.text()};
        case 10: return VideoStats{g.text(), g.flag(), g.num<std::uint16_t>(), g.num<std::uint32_t>(), g.num<std::uint32_t>(),
                                   g.num<std::uint32_t>(), maybe<std::uint16_t>(g), maybe<std::uint32_t>(g),
                                   maybe<std::uint16_t>(g)};
        case 11: {
            CursorShape s{g.num<std::uint32_t>(), g.num<std::uint16_t>(), g.num<std::uint16_t>(), g.num<std::uint16_t>(),
                          g.num<std::uint16_t>(), {}, g.num<std::uint16_t>()};
            // The length, 0 to 299, is drawn apart from the numeric fields, so the bytes need not
            // agree with them.
            s.rle.bytes.resize(g.pick(300));
            for (auto& b : s.rle.bytes) b = g.num<std::uint8_t>();
            // A draw of 100 is possible, and left as it is it would come back as 0 and fail the
            // comparison of debug texts.
            if (s.scale_pct == 100) s.scale_pct = 0;  // both mean "own size"; the reader gives 0
            return s;
        }
        default: return CursorPos{static_cast<float>(g.real()), static_cast<float>(g.real()), g.flag(), g.num<std::uint32_t>()};
    }
}

TEST(RoundTrip, RandomViewerMessages) {
    Gen g(1);
    for (int i = 0; i < 3000; ++i) {
        const auto m = random_viewer(g);
        auto f = encode_viewer_control(m, kControlMaxPayload);
        ASSERT_TRUE(f);
        // The payload starts after the first four bytes of the frame.
        auto d = decode_viewer_control(std::span(*f).subspan(4));
        ASSERT_TRUE(d) << debug_text(m) << ": " << d.error().text();
        // Debug texts compare NaN payloads as equal, which == does not.
        EXPECT_EQ(debug_text(*d), debug_text(m));
        // Encoding the decoded message again and comparing bytes catches a changed value that the
        // debug texts do not show, as long as it alters the encoding.
        auto again = encode_viewer_control(*d, kControlMaxPayload);
        EXPECT_EQ(*again, *f);
    }
}

TEST(RoundTrip, RandomHostMessages) {
    Gen g(2);
    for (int i = 0; i < 3000; ++i) {
        const auto m = random_host(g);
        auto f = encode_host_control(m);
        ASSERT_TRUE(f);
        auto d = decode_host_control(std::span(*f).subspan(4));
        // The streamed text is evaluated only when the assertion fails, so d.error() is not
        // touched on a success.
        ASSERT_TRUE(d) << debug_text(m) << ": " << d.error().text();
        EXPECT_EQ(debug_text(*d), debug_text(m));
        auto again = encode_host_control(*d);
        EXPECT_EQ(*again, *f);
    }
}

}  // namespace
}  // namespace ryn::wire
