/*
 * Pins the texts and flags that callers read from a transport error: the short code, the sentence
 * shown to people, the optional technical detail and the report built from them. Plain kinds are
 * checked from a table, denials by number, and rendezvous errors by how their stored text is split
 * at a marker. The last tests cover command errors, slow retry and equality.
 */
#include "wire/transport_error.hpp"

#include <gtest/gtest.h>

#include "wire/command_error.hpp"

namespace ryn::wire {
namespace {

struct KindCase {
    TransportError error;
    const char* code;
    const char* display;
};

TEST(TransportError, CodesAndDisplayTexts) {
    // The argument "x" shows where a kind appends the caller's text: io ends in ": x", while
    // cancelled and both mismatch rows give a fixed sentence. The denied row shows just the text
    // it was given, and its deny kind supplies the code.
    const KindCase cases[] = {
        {TransportError::io("x"), "io", "A\xC4\x9F hatas\xC4\xB1: x"},
        {TransportError::bind("x"), "bind", "Bu ba\xC4\x9Flant\xC4\xB1 noktas\xC4\xB1 kullan\xC4\xB1lam\xC4\xB1yor: x"},
        {TransportError::connect("x"), "connect", "Ba\xC4\x9Flan\xC4\xB1lamad\xC4\xB1: x"},
        {TransportError::tls("x"), "tls", "G\xC3\xBCvenli ba\xC4\x9Flant\xC4\xB1 kurulamad\xC4\xB1: x"},
        {TransportError::cert("x"), "cert", "Cihaz kimli\xC4\x9Fi haz\xC4\xB1rlanamad\xC4\xB1: x"},
        {TransportError::protocol("x"), "protocol", "Kar\xC5\x9F\xC4\xB1 taraftan anla\xC5\x9F\xC4\xB1lmayan bir yan\xC4\xB1t geldi: x"},
        {TransportError::closed("x"), "closed", "Ba\xC4\x9Flant\xC4\xB1 kapand\xC4\xB1: x"},
        {TransportError::timeout("x"), "timeout", "Zaman a\xC5\x9F\xC4\xB1m\xC4\xB1: x"},
        {TransportError::unexpected("x"), "unexpected", "Beklenmeyen durum: x"},
        {TransportError::host_key_mismatch(std::array<std::uint8_t, 32>{0xAB}), "host_key_mismatch",
         "Kar\xC5\x9F\xC4\xB1 bilgisayar\xC4\xB1n kimli\xC4\x9Fi kay\xC4\xB1tl\xC4\xB1 olandan farkl\xC4\xB1. "
         "G\xC3\xBCvenli\xC4\x9Finiz i\xC3\xA7in ba\xC4\x9Flant\xC4\xB1 kurulmad\xC4\xB1."},
        {TransportError::host_key_mismatch(), "host_key_mismatch",
         "Kar\xC5\x9F\xC4\xB1 bilgisayar\xC4\xB1n kimli\xC4\x9Fi kay\xC4\xB1tl\xC4\xB1 olandan farkl\xC4\xB1. "
         "G\xC3\xBCvenli\xC4\x9Finiz i\xC3\xA7in ba\xC4\x9Flant\xC4\xB1 kurulmad\xC4\xB1."},
        {TransportError::identity_unconfirmed(), "identity_unconfirmed",
         "Kar\xC5\x9F\xC4\xB1 bilgisayar\xC4\xB1n kimli\xC4\x9Fi hen\xC3\xBCz onaylanmad\xC4\xB1; eri\xC5\x9Fim kodu "
         "g\xC3\xB6nderilmedi."},
        {TransportError::cancelled(), "cancelled", "Ba\xC4\x9Flant\xC4\xB1 iptal edildi."},
        {TransportError::denied(DenyKind::PinFailed, "Eri\xC5\x9Fim kodu yanl\xC4\xB1\xC5\x9F."), "pin_failed",
         "Eri\xC5\x9Fim kodu yanl\xC4\xB1\xC5\x9F."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport_error_code(c.error), c.code);
        EXPECT_EQ(transport_error_display(c.error), c.display) << c.code;
        EXPECT_EQ(transport_error_message(c.error), c.display) << c.code;
        EXPECT_FALSE(transport_error_detail(c.error)) << c.code;
        auto report = transport_error_report(c.error);
        EXPECT_EQ(report.technical, std::string(c.code) + ": " + c.display);
        EXPECT_FALSE(report.slow_retry);
    }
    // The braces set the first byte and leave the other 31 zero. The outer parentheses on the
    // expected array keep the preprocessor from splitting it at the template comma.
    EXPECT_EQ(TransportError::host_key_mismatch(std::array<std::uint8_t, 32>{0xAB}).fingerprint(),
              (std::array<std::uint8_t, 32>{0xAB}));
    EXPECT_FALSE(TransportError::host_key_mismatch().fingerprint());
    // The fingerprint tells two mismatches apart, and is not the error's text.
    EXPECT_NE(TransportError::host_key_mismatch(std::array<std::uint8_t, 32>{0xAB}),
              TransportError::host_key_mismatch(std::array<std::uint8_t, 32>{0xAC}));
    EXPECT_EQ(TransportError::host_key_mismatch(std::array<std::uint8_t, 32>{0xAB}).text(), "");
}

TEST(TransportError, DenyKinds) {
    // The position is the number, so entry 4 is pin_failed. Reordering this list would give the
    // same number another meaning.
    const char* codes[] = {"denied",     "version",        "busy",           "pin_required", "pin_failed", "pin_locked",
                           "cooldown",   "consent_denied", "consent_timeout", "not_allowed", "too_many"};
    for (std::uint16_t i = 0; i <= 10; ++i) {
        EXPECT_EQ(deny_kind_code(deny_kind_from_code(i)), codes[i]);
        EXPECT_EQ(transport_error_code(TransportError::denied(deny_kind_from_code(i), "t")), codes[i]);
    }
    // Numbers past the last known kind fall back to the general denial, so an unknown code still
    // reads as a refusal. 11 is the first such number and 65535 the largest 16-bit one.
    EXPECT_EQ(deny_kind_from_code(11), DenyKind::Denied);
    EXPECT_EQ(deny_kind_from_code(65535), DenyKind::Denied);
}

TEST(TransportError, RendezvousMessageDetailAndReport) {
    const std::string sentence(rv_error_sentence(RvErrorKind::HostOffline));
    const std::string marker(kRvDetailMarker);
    EXPECT_EQ(marker.size(), 12u);

    // The message comes from the kind and ignores the S before the marker, yet the display text
    // keeps the stored text whole.
    auto with_detail = TransportError::rendezvous(RvErrorKind::HostOffline, "S" + marker + "D");
    EXPECT_EQ(transport_error_code(with_detail), "rv_host_offline");
    EXPECT_EQ(transport_error_message(with_detail), sentence);
    EXPECT_EQ(transport_error_detail(with_detail), "D");
    EXPECT_EQ(transport_error_display(with_detail), "S" + marker + "D");
    EXPECT_EQ(transport_error_report(with_detail), (TransportErrorReport{sentence, "rv_host_offline: D", false}));

    // With no marker there is no detail, and the technical line falls back to the whole stored
    // text.
    auto without = TransportError::rendezvous(RvErrorKind::Unreachable, "whole text");
    EXPECT_FALSE(transport_error_detail(without));
    EXPECT_EQ(transport_error_report(without).technical, "rv_unreachable: whole text");

    // The split is at the first marker; a second one stays in the detail.
    auto twice = TransportError::rendezvous(RvErrorKind::BadAnswer, "a" + marker + "b" + marker + "c");
    EXPECT_EQ(transport_error_detail(twice), "b" + marker + "c");

    // A marker at the end gives a detail that is present but empty, so the technical line stops
    // after the colon and space and does not fall back to the stored text.
    auto trailing = TransportError::rendezvous(RvErrorKind::BadAnswer, "a" + marker);
    EXPECT_EQ(transport_error_detail(trailing), "");
    EXPECT_EQ(transport_error_report(trailing).technical, "rv_bad_answer: ");
}

// Host and viewer both answer a command with this record; only the viewer adds its own advice.
TEST(TransportError, CommandErrorCarriesCodeTextAndCleanedDetail) {
    const std::string marker(kRvDetailMarker);
    const auto plain = transport_error_to_command_error(TransportError::connect("bağlanılamadı"));
    EXPECT_EQ(plain, new_command_error("connect", transport_error_message(TransportError::connect("bağlanılamadı"))));

    // The leading space goes and the tab and newline become spaces, which leaves 15 characters
    // before the run of x. The limit minus 16 of x and a one-character ellipsis then make exactly
    // the limit, counted in characters, since ı takes two bytes in UTF-8.
    const auto detailed = transport_error_to_command_error(
        TransportError::rendezvous(RvErrorKind::HostOffline, "S" + marker + " ayrıntı\tsatırı\n" + std::string(500, 'x')));
    EXPECT_EQ(detailed.kind, "rv_host_offline");
    EXPECT_EQ(detailed.message, rv_error_sentence(RvErrorKind::HostOffline));
    ASSERT_TRUE(detailed.technical);
    EXPECT_EQ(*detailed.technical, "ayrıntı satırı " + std::string(kTechnicalDetailMaxChars - 16, 'x') + "…");
}

TEST(TransportError, SlowRetryKinds) {
    // The cast relies on the kinds being numbered from 0 without gaps.
    for (std::size_t i = 0; i < kRvErrorKindCount; ++i) {
        const auto kind = static_cast<RvErrorKind>(i);
        const bool slow = kind == RvErrorKind::ServerIdentity || kind == RvErrorKind::Version || kind == RvErrorKind::IdInUse;
        EXPECT_EQ(transport_error_report(TransportError::rendezvous(kind, "t")).slow_retry, slow) << rv_error_kind_code(kind);
        // Finding a kind by its sentence works only while no two kinds share one.
        EXPECT_EQ(rv_error_kind_from_sentence(rv_error_sentence(kind)), kind);
        EXPECT_TRUE(rv_error_kind_code(kind).starts_with("rv_"));
    }
    EXPECT_FALSE(rv_error_kind_from_sentence("x"));
    // The literal is split because the d after \xB1 would otherwise be read as another hex digit
    // of the escape.
    EXPECT_EQ(rv_error_sentence(RvErrorKind::InvalidId), "Cihaz numaras\xC4\xB1 9 haneli olmal\xC4\xB1" "d\xC4\xB1r.");
}

TEST(TransportError, StreamMarkIsNotPartOfEquality) {
    auto marked = TransportError::closed("x").mark_stream_mid_frame();
    EXPECT_TRUE(marked.leaves_stream_mid_frame());
    EXPECT_FALSE(TransportError::closed("x").leaves_stream_mid_frame());
    // The mark differs here and the errors still compare equal, so equality cannot tell whether a
    // stream was left inside a frame.
    EXPECT_EQ(marked, TransportError::closed("x"));
    EXPECT_NE(TransportError::closed("x"), TransportError::timeout("x"));
    EXPECT_NE(TransportError::denied(DenyKind::Busy, "x"), TransportError::denied(DenyKind::PinFailed, "x"));
}

}  // namespace
}  // namespace ryn::wire
