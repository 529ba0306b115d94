#pragma once
// The application close codes of a session connection and the ASCII reason texts sent with them.
// Both sides and their tests use these names; the numbers and texts are what peers read, so none
// of them may change.

#include <cstdint>
#include <string_view>

namespace ryn::wire {

namespace close_code {
// A session or attempt that ended in the ordinary way, and the silent refusal.
inline constexpr std::uint64_t kEnded = 0;
// The peer's certificate gave no readable identity.
inline constexpr std::uint64_t kIdentityUnreadable = 1;
// No Hello, or one that could not be read.
inline constexpr std::uint64_t kNoValidHello = 2;
inline constexpr std::uint64_t kVersionMismatch = 4;
inline constexpr std::uint64_t kBusy = 5;
// The access code was missing or wrong.
inline constexpr std::uint64_t kAccessCodeRefused = 6;
// The host's user refused, or nobody answered in time.
inline constexpr std::uint64_t kConsentRefused = 7;
// The viewer read a refusal from the host.
inline constexpr std::uint64_t kRefusalRead = 8;
// A frame over its limit or a message the other side had no use for.
inline constexpr std::uint64_t kProtocolError = 9;
inline constexpr std::uint64_t kAccessCodeLocked = 10;
inline constexpr std::uint64_t kDisconnectedByHost = 11;
inline constexpr std::uint64_t kSharingStopped = 12;
inline constexpr std::uint64_t kDeviceBlocked = 13;
// The viewer gave up: a changed or unconfirmed host key, no answer in time, or cancelled.
inline constexpr std::uint64_t kAbandoned = 14;
inline constexpr std::uint64_t kTooManyAttempts = 15;
inline constexpr std::uint64_t kCoolingDown = 16;
}  // namespace close_code

namespace close_reason {
// Sent by the host.
inline constexpr std::string_view kSessionEnded = "oturum sonlandi";
inline constexpr std::string_view kRefused = "baglanti kabul edilmedi";
inline constexpr std::string_view kNoHello = "hello yok";
inline constexpr std::string_view kNoValidHello = "gecerli hello yok";
inline constexpr std::string_view kDisconnectedByHost = "oturum sonlandirildi";
inline constexpr std::string_view kSharingStopped = "paylasim durduruldu";
// With code 12 as well, so that a peer that reads only the code takes it as a stop: sharing is
// stopped only to start again at once with new settings.
inline constexpr std::string_view kSharingRestarted = "paylasim yeni ayarlarla yeniden baslatiliyor";
inline constexpr std::string_view kDeviceBlocked = "cihaz engellendi";
// Sent by either side when the peer's identity fails.
inline constexpr std::string_view kIdentityUnreadable = "kimlik okunamadi";
inline constexpr std::string_view kIdentityMismatch = "kimlik uyusmuyor";
// Sent by the viewer.
inline constexpr std::string_view kViewerClosed = "viewer kapatti";
inline constexpr std::string_view kSessionOver = "oturum bitti";
inline constexpr std::string_view kBadFrame = "bozuk cerceve";
inline constexpr std::string_view kRefusalRead = "reddedildi";
inline constexpr std::string_view kUnexpectedMessage = "beklenmeyen mesaj";
inline constexpr std::string_view kAnswerTimeout = "yanit zaman asimi";
inline constexpr std::string_view kIdentityUnconfirmed = "kimlik onaylanmadi";
inline constexpr std::string_view kCancelled = "iptal edildi";
}  // namespace close_reason

}  // namespace ryn::wire
