/*
 * UTF-8 helpers built on one validator, utf8_sequence_length, which accepts a single well-formed
 * scalar value. Every walker steps over a bad byte as one unit, so loops always advance and count
 * it once. Width comes in two measures: scalar values (char_count, take_chars, pad_left,
 * pad_right, the shorten functions) and terminal columns through walk_columns, which adds colour
 * sequences and the wide-character table. Trimming, escaping, validation and repair decode with
 * the same functions.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ovik::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_sequence_length(std::string_view s, size_t i)
{
    auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    // A lead byte 110xxxxx starts two bytes, 1110xxxx three and 11110xxx four. A stray
    // continuation byte (10xxxxxx) or a byte from 0xF8 up is rejected.
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        cp = b & 0x07;
    } else return 0;
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Example: E2 80 A6 gives 2, then 2<<6 | 0 = 128, then 128<<6 | 0x26 = 0x2026, "…". C0 80
        // decodes to 0 in two bytes and is rejected below as overlong.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

size_t step(std::string_view s, size_t i)
{
    size_t n = utf8_sequence_length(s, i);
    // A bad byte moves on by one, so callers count it as one character.
    return n == 0 ? 1 : n;
}

// Decodes the scalar value at s[i] (only called on valid sequences).
uint32_t decode_at(std::string_view s, size_t i, size_t len)
{
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 1) return b;
    // Relies on len already checked by utf8_sequence_length; no bytes are validated here.
    uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool is_unicode_space(uint32_t cp)
{
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // The switch lists the single code points, and this range covers the spaces U+2000 through
        // U+200A.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

size_t char_count(std::string_view s)
{
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) ++i;  // the common case, without a call
        else i += step(s, i);
    }
    return n;
}

std::string take_chars(std::string_view s, size_t n)
{
    size_t i = 0;
    // Bad bytes count as one each, as in char_count; an n past the end returns the whole of s.
    for (size_t k = 0; k < n && i < s.size(); ++k) i += step(s, i);
    return std::string(s.substr(0, i));
}

namespace {

// `s`, which takes `used` of `width`, with spaces after it (or before it, `left`) up to the width.
std::string padded(std::string_view s, size_t used, size_t width, bool left)
{
    // Text already at or past the width gets no spaces and is never cut.
    std::string spaces(used < width ? width - used : 0, ' ');
    return left ? spaces + std::string(s) : std::string(s) + spaces;
}

}  // namespace

std::string pad_right(std::string_view s, size_t width)
{
    return padded(s, char_count(s), width, false);
}

std::string pad_left(std::string_view s, size_t width)
{
    return padded(s, char_count(s), width, true);
}

std::string shorten_ellipsis(std::string_view s, size_t width)
{
    if (char_count(s) <= width) return std::string(s);
    // Width 0 also yields "…", one character wider than asked. Example: "abcdef" at width 4 gives
    // "abc…".
    if (width <= 1) return "…";
    return take_chars(s, width - 1) + "…";
}

std::string shorten_dots(std::string_view s, size_t width)
{
    if (char_count(s) <= width) return std::string(s);
    // At width 3 or less the result is a prefix of the dots alone: width 2 gives "..", width 0 an
    // empty string. "abcdef" at width 5 gives "ab...".
    if (width <= 3) return take_chars("...", width);
    return take_chars(s, width - 3) + "...";
}

std::string trim_trailing(std::string_view s, char c)
{
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return std::string(s);
}

std::string trim(std::string_view s)
{
    return std::string(trim_view(s));
}

std::string_view trim_view(std::string_view s)
{
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end) {
        size_t len = utf8_sequence_length(s, begin);
        // A bad byte ends the trim, so invalid bytes at the edges are kept.
        if (len == 0 || !is_unicode_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        // Walk back to the start of the last sequence.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t len = utf8_sequence_length(s, start);
        // The walk back can stop on a lead byte whose sequence does not end at `end`, for example
        // when stray continuation bytes follow it; then nothing more is trimmed.
        if (len == 0 || start + len != end || !is_unicode_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b)
{
    // ascii_lower keeps the length, so strings of different sizes cannot match and are rejected
    // without copying.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::string> normalize_optional(const std::optional<std::string>& s)
{
    if (!s) return std::nullopt;
    std::string t = trim(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string to_valid_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            // Each bad byte becomes its own U+FFFD. A three-byte lead followed by only one
            // continuation byte at the end gives two replacements, one per byte.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s)
{
    // One high bit per byte: a word masked with it is non-zero exactly when one of its 8 bytes is
    // not ASCII.
    constexpr uint64_t highs = 0x8080808080808080ull;
    size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII is the common case: 32 bytes at a time, then 8, also after a
        // sequence of several bytes.
        for (uint64_t w[4]; i + 32 <= s.size(); i += 32) {
            // memcpy reads the bytes as words without relying on alignment.
            std::memcpy(w, s.data() + i, 32);
            if ((w[0] | w[1] | w[2] | w[3]) & highs) break;
        }
        for (uint64_t w; i + 8 <= s.size(); i += 8) {
            std::memcpy(&w, s.data() + i, 8);
            if (w & highs) break;
        }
        // The whole text was ASCII, or the ASCII scan ended exactly at the end.
        if (i == s.size()) break;
        // A break leaves i at the start of the word holding the high byte, so its ASCII bytes pass
        // here one at a time with length 1 until the sequence itself is checked.
        size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

std::string escape(std::string_view s, bool keep_newlines)
{
    // Printable ASCII stays as it is: most text is only that.
    size_t i = 0;
    while (i < s.size() && s[i] >= 0x20 && s[i] < 0x7F) ++i;
    std::string out(s.substr(0, i));
    if (i == s.size()) return out;
    out.reserve(s.size());
    while (i < s.size()) {
        size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            // A bad byte shows as its own value, e.g. 0xFF as "\xff".
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        uint32_t cp = decode_at(s, i, len);
        bool kept = cp == '\t' || (keep_newlines && cp == '\n');
        // Escapes use the scalar value, so ESC prints as "\x1b" and the two-byte C1 control U+0085
        // as "\x85", not as its UTF-8 bytes.
        if (!kept && (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))) out += fmt::format("\\x{:02x}", cp);
        else out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string escape_control(std::string_view s)
{
    return escape(s, false);
}

std::string escape_control_lines(std::string_view s)
{
    return escape(s, true);
}

std::string cut_bytes(std::string_view s, size_t max_bytes)
{
    if (s.size() <= max_bytes) return std::string(s);
    size_t end = 0;
    while (end < s.size()) {
        // step keeps a multibyte sequence whole. Example: "aé" (3 bytes) with max 2 stops after
        // "a" and gives "a…". The added "…" is three bytes beyond max_bytes.
        size_t next = end + step(s, end);
        if (next > max_bytes) break;
        end = next;
    }
    return std::string(s.substr(0, end)) + "…";
}

namespace {

// Columns of one scalar value on a terminal (the common East Asian Wide and
// emoji blocks; a terminal may differ on rare ones).
size_t columns_of(uint32_t cp)
{
    // These combining, zero-width and variation-selector ranges take no column.
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x20D0 && cp <= 0x20FF) ||
        (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF))
        return 0;
    static constexpr uint32_t wide[][2] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
        {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
        {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
        {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},
        {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},
        {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
        {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18AFF},
        {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
        {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF},
        {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    // A linear search of the wide ranges; any value outside them, control characters included,
    // counts as one column.
    for (const auto& range : wide)
        if (cp >= range[0] && cp <= range[1]) return 2;
    return 1;
}

// Length of the colour sequence ("\x1b[" parameters, a final letter) at s[i], or 0.
size_t sgr_length(std::string_view s, size_t i)
{
    if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
    for (size_t k = i + 2; k < s.size(); ++k) {
        char c = s[k];
        // A final byte 0x40 to 0x7E ends the sequence. Example: "\x1b[31m" passes '3' and '1' and
        // ends at 'm', length 5.
        if (c >= 0x40 && c <= 0x7E) return k + 1 - i;
        // Anything other than parameter or intermediate bytes, or the end of the text, means no
        // sequence, and the ESC is then measured as a one-column character.
        if (c < 0x20 || c > 0x3F) return 0;
    }
    return 0;
}

// Walks s by scalar value (colour sequences whole, 0 columns); stops when `visit` returns false.
template <typename Visit>
void walk_columns(std::string_view s, Visit visit)
{
    for (size_t i = 0; i < s.size();) {
        size_t len = sgr_length(s, i), columns = 0;
        if (len == 0) {
            len = utf8_sequence_length(s, i);
            // A bad byte is one byte and one column.
            columns = len == 0 ? 1 : columns_of(decode_at(s, i, len));
            if (len == 0) len = 1;
        }
        if (!visit(i, len, columns)) return;
        i += len;
    }
}

}  // namespace

size_t display_width(std::string_view s)
{
    size_t total = 0;
    walk_columns(s, [&](size_t, size_t, size_t columns) {
        total += columns;
        return true;
    });
    return total;
}

std::string take_width(std::string_view s, size_t width)
{
    size_t used = 0, end = 0;
    walk_columns(s, [&](size_t i, size_t len, size_t columns) {
        // The walk stops at the first value that does not fit, so later zero-column values are
        // dropped even if they would fit. Example: "日本語" at width 5 takes 2, then 4, and 6
        // overflows, giving "日本".
        if (used + columns > width) return false;
        used += columns;
        end = i + len;
        return true;
    });
    return std::string(s.substr(0, end));
}

std::string pad_right_width(std::string_view s, size_t width)
{
    return padded(s, display_width(s), width, false);
}

std::string pad_left_width(std::string_view s, size_t width)
{
    return padded(s, display_width(s), width, true);
}

std::string shorten_ellipsis_width(std::string_view s, size_t width)
{
    if (display_width(s) <= width) return std::string(s);
    // "…" takes one column here. Example: "日本語" at width 4 keeps "日" (2 columns) plus "…", three
    // columns, which leaves padding to fill the fourth.
    if (width <= 1) return "…";
    return take_width(s, width - 1) + "…";
}

}  // namespace ovik::text
