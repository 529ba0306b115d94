#pragma once
// The rules every path and file name crossing the wire passes, on both ends of a session: a
// share-relative path is parsed into checked names before anything touches the disk, a name
// offered by the other side is made safe before a local file gets it, and texts sent for display
// are cleaned. Reasons are fixed lower-case phrases; callers decide whether to show them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ryn::files {

inline constexpr std::size_t kMaxSharePathBytes = 8192;
inline constexpr std::size_t kMaxSharePathParts = 64;
inline constexpr std::size_t kMaxNameUtf16 = 255;
inline constexpr std::size_t kMaxRemoteTextBytes = 8192;
inline constexpr std::size_t kPeerTextMaxChars = 300;
inline constexpr std::size_t kSanitizedNameMaxUtf16 = 200;

namespace reason {
inline constexpr std::string_view kEmpty = "boş ad";
inline constexpr std::string_view kParent = "üst klasöre çıkış yok";
inline constexpr std::string_view kTooLong = "ad çok uzun";
inline constexpr std::string_view kBadChar = "adda geçersiz karakter var";
inline constexpr std::string_view kDirectionMark = "adda yanıltıcı görünmez karakter var";
inline constexpr std::string_view kTrailingDotSpace = "ad nokta ya da boşlukla bitemez";
inline constexpr std::string_view kReserved = "ayrılmış aygıt adı";
inline constexpr std::string_view kPathTooLong = "yol çok uzun";
inline constexpr std::string_view kNetworkPath = "ağ ya da aygıt yolu";
inline constexpr std::string_view kPathTooDeep = "yol çok derin";
}  // namespace reason

bool is_control_char(char32_t cp) noexcept;
bool is_forbidden_punctuation(char32_t cp) noexcept;
bool is_direction_control(char32_t cp) noexcept;

// Names the other side's file system keeps for devices (CON, LPT1, ...), judged on the stem.
bool is_reserved_device_name(std::string_view name);

// None when `name` may be one component of a share path; else the first failing rule's reason.
// Text that is not UTF-8 counts as an invalid character.
std::optional<std::string_view> check_file_name(std::string_view name);

// The checked names of a share-relative path ("" and a lone separator: the shared folder itself).
base::Result<std::vector<std::string>, std::string_view> parse_share_path(std::string_view path);

// A safe, non-empty name for a local file, whatever the other side offered.
std::string sanitize_file_name(std::string_view proposed);

// Drops control characters and direction controls, keeps at most 300 characters.
std::string sanitize_peer_text(std::string_view text);
// Absent stays absent; a present text is cleaned by sanitize_peer_text.
std::optional<std::string> sanitize_peer_message(const std::optional<std::string>& text);

// The longest prefix of at most 8192 bytes that ends on a character boundary.
std::string truncate_remote_text(std::string_view text);

}  // namespace ryn::files
