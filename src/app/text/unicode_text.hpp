#pragma once
// Small UTF-8 helpers shared by the shell: trimming Unicode White_Space, the cleaner for audit
// rows and notices, and counting characters (scalar values, never bytes).

#include <cstddef>
#include <string>
#include <string_view>

namespace ryn::app {

bool is_unicode_space(char32_t cp);
// Removes leading and trailing White_Space characters.
std::string_view trim_unicode(std::string_view text);

// Walks the characters, stops after `limit` of them and appends "…" when more remained, turns
// U+0000-U+001F and U+007F-U+009F into a blank, then trims. Invalid UTF-8 reads as U+FFFD.
std::string sanitize_text(std::string_view text, std::size_t limit);

// Controls to blanks, runs of White_Space folded into one blank, trimmed, first `limit`
// characters kept.
std::string clean_single_line(std::string_view text, std::size_t limit);

// Control characters (U+0000-U+001F, U+007F-U+009F) replaced by a blank, cut to `limit`
// characters (no ellipsis).
std::string blank_controls_cut(std::string_view text, std::size_t limit);

std::size_t count_chars(std::string_view text);

}  // namespace ryn::app
