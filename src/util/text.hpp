// Text helpers for tables and comparisons. Widths count Unicode scalar values
// (not bytes, not display columns), so CJK text pads the same as ASCII.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::text {

// Number of Unicode scalar values in UTF-8 text (invalid bytes count one each).
size_t char_count(std::string_view s);
// The first n scalar values of s.
std::string take_chars(std::string_view s, size_t n);

// Left-aligned (text then spaces) or right-aligned to `width` characters; never cuts.
std::string pad_right(std::string_view s, size_t width);
std::string pad_left(std::string_view s, size_t width);

// Cut to `width` characters: width-1 characters and "…" (a lone "…" for width 0 or 1).
std::string shorten_ellipsis(std::string_view s, size_t width);
// Cut to `width` characters: width-3 characters and "..." (the session and sync tables' rule).
std::string shorten_dots(std::string_view s, size_t width);

// Unicode white space trimmed from both ends.
std::string trim(std::string_view s);
// The same, as a part of `s`.
std::string_view trim_view(std::string_view s);
// Every trailing `c` removed (a base URL's "/" before a path is appended).
std::string trim_trailing(std::string_view s, char c);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Trimmed text, or nothing when absent or blank.
std::optional<std::string> normalize_optional(const std::optional<std::string>& s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Whether the bytes are valid UTF-8 (quick for plain ASCII).
bool is_valid_utf8(std::string_view s);

// Text safe to print to a terminal: control characters (C0 but tab, DEL, C1)
// and bytes that are not UTF-8 become "\x1b"-style escapes; the rest is kept.
std::string escape_control(std::string_view s);
// The same for a block of output lines: line feeds are kept.
std::string escape_control_lines(std::string_view s);
// At most `max_bytes` bytes of s, cut at a character boundary, with "…" added when cut.
std::string cut_bytes(std::string_view s, size_t max_bytes);

// Terminal columns, for text shown on a terminal: East Asian wide characters and
// emoji take two, combining marks, variation selectors and joiners none, colour
// sequences ("\x1b[...m") none; anything else one. A small table of our own
// rather than wcwidth(), which answers only after setlocale() to a UTF-8 locale
// the machine may not have, and would make ovik's output depend on it.
size_t display_width(std::string_view s);
// The longest start of s at most `width` columns wide (colour sequences kept).
std::string take_width(std::string_view s, size_t width);
// pad_right, pad_left and shorten_ellipsis counting terminal columns.
std::string pad_right_width(std::string_view s, size_t width);
std::string pad_left_width(std::string_view s, size_t width);
std::string shorten_ellipsis_width(std::string_view s, size_t width);

}  // namespace ovik::text
