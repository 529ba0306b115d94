// The close codes and reason texts are read by the other side's program, possibly an older one:
// each name must keep its number and text.

#include <gtest/gtest.h>

#include "wire/close_codes.hpp"

namespace ryn::wire {
namespace {

// The expected numbers are written out and not taken from the header, so that renumbering a
// constant fails here.
TEST(CloseCodes, NumbersPeersRead) {
    // The values jump from 2 to 4; no row uses 3.
    const std::pair<std::uint64_t, std::uint64_t> rows[] = {
        {close_code::kEnded, 0},           {close_code::kIdentityUnreadable, 1}, {close_code::kNoValidHello, 2},
        {close_code::kVersionMismatch, 4}, {close_code::kBusy, 5},               {close_code::kAccessCodeRefused, 6},
        {close_code::kConsentRefused, 7},  {close_code::kRefusalRead, 8},        {close_code::kProtocolError, 9},
        {close_code::kAccessCodeLocked, 10}, {close_code::kDisconnectedByHost, 11}, {close_code::kSharingStopped, 12},
        {close_code::kDeviceBlocked, 13},  {close_code::kAbandoned, 14},         {close_code::kTooManyAttempts, 15},
        {close_code::kCoolingDown, 16},
    };
    // EXPECT and not ASSERT, so one wrong number does not hide the rows after it. A failure prints
    // only the two numbers.
    for (const auto& [named, number] : rows) EXPECT_EQ(named, number);
}

TEST(CloseCodes, ReasonTextsArePlainAscii) {
    // Some texts contain others: `oturum sonlandi` is the start of `oturum sonlandirildi`, and
    // `hello yok` the end of `gecerli hello yok`. They can be told apart only by comparing the
    // whole text.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {close_reason::kSessionEnded, "oturum sonlandi"},
        {close_reason::kRefused, "baglanti kabul edilmedi"},
        {close_reason::kNoHello, "hello yok"},
        {close_reason::kNoValidHello, "gecerli hello yok"},
        {close_reason::kDisconnectedByHost, "oturum sonlandirildi"},
        {close_reason::kSharingStopped, "paylasim durduruldu"},
        {close_reason::kDeviceBlocked, "cihaz engellendi"},
        {close_reason::kIdentityUnreadable, "kimlik okunamadi"},
        {close_reason::kIdentityMismatch, "kimlik uyusmuyor"},
        {close_reason::kViewerClosed, "viewer kapatti"},
        {close_reason::kSessionOver, "oturum bitti"},
        {close_reason::kBadFrame, "bozuk cerceve"},
        {close_reason::kRefusalRead, "reddedildi"},
        {close_reason::kUnexpectedMessage, "beklenmeyen mesaj"},
        {close_reason::kAnswerTimeout, "yanit zaman asimi"},
        {close_reason::kIdentityUnconfirmed, "kimlik onaylanmadi"},
        {close_reason::kCancelled, "iptal edildi"},
    };
    for (const auto& [named, text] : rows) {
        EXPECT_EQ(named, text);
        // The cast matters where char is signed: a byte such as 0xC5 would be negative there and
        // pass as below 0x80. It also catches a non-ASCII letter put into both the constant and
        // its row.
        for (char c : named) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << named;
    }
}

}  // namespace
}  // namespace ryn::wire
