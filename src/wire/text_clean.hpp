#pragma once
// Cleaning of texts that come from a peer (names, refusal texts, reasons) before they are shown,
// sent or kept: one line, no control or invisible formatting characters, folded whitespace, cut
// to a count of characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::protocol {

inline constexpr std::size_t kPeerNameMaxChars = 64;
inline constexpr std::size_t kAdapterNameMaxChars = 80;
inline constexpr std::size_t kPeerReasonMaxChars = 200;

// Removes controls and invisible formatting characters, folds runs of tab, line feed, carriage
// return and space into one blank (none at the start), cuts after `max_chars` characters and
// trims trailing whitespace of every kind. Invalid UTF-8 reads as U+FFFD.
std::string sanitize_display_text(std::string_view text, std::size_t max_chars);

// sanitize_display_text(text, 64), or no name when nothing is left.
std::optional<std::string> sanitize_peer_name(std::string_view text);

// Keeps only a..z and '_' (at most 32 of them); everything else is dropped.
std::string sanitize_reason_token(std::string_view text);

// Texts shown to the user or kept in records: every control character (U+0000..U+001F,
// U+007F..U+009F) becomes a blank, the text is cut after `limit` characters with "…" appended
// when more followed, and white space (Unicode White_Space) is trimmed at both ends afterwards.
std::string sanitize_text(std::string_view text, std::size_t limit);

// The text without white space (Unicode White_Space) at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace ryn::protocol
