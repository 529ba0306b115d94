#pragma once
// The program's one reading of UTF-8 text and the cleaning built on it: texts that come from a peer
// (names, refusal texts, reasons) before they are shown, sent or kept, texts kept in records and
// notices, and the trimming, cutting and counting of characters (scalar values, never bytes).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ryn::wire {

inline constexpr std::size_t kPeerNameMaxChars = 64;
inline constexpr std::size_t kAdapterNameMaxChars = 80;
inline constexpr std::size_t kPeerReasonMaxChars = 200;

// One character read from UTF-8 at a byte offset: its code point and how many bytes it took. An
// invalid or cut sequence (overlong forms, surrogates and values above U+10FFFF included) reads
// as U+FFFD one byte long, with `valid` false.
struct Utf8Char {
    char32_t cp;
    std::size_t length;
    bool valid;
};
Utf8Char read_utf8_char(std::string_view text, std::size_t at);

// The code points of `text`, or none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp) noexcept;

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
// Invalid UTF-8 reads as U+FFFD.
std::string sanitize_text(std::string_view text, std::size_t limit);

// Controls to blanks, runs of White_Space folded into one blank, trimmed, first `limit`
// characters kept.
std::string clean_single_line(std::string_view text, std::size_t limit);

// Control characters replaced by a blank, cut to `limit` characters (no ellipsis).
std::string blank_controls_cut(std::string_view text, std::size_t limit);

// The text without white space (Unicode White_Space) at either end.
std::string_view trim_white_space(std::string_view text);

// The first `limit` characters of the text, never splitting one (an invalid byte counts as one).
std::string_view cut_to_chars(std::string_view text, std::size_t limit);

// The number of characters (an invalid byte counts as one).
std::size_t count_chars(std::string_view text);

}  // namespace ryn::wire
