/*
 * Reads the wall clock and formats times as text. It also works out the weekday share of a span
 * and parses RFC 3339 by hand. The one shared state is `g_fixed_now`: `fix_now_seconds` sets it,
 * and only `now_seconds` reads it, so `now()` and `now_millis()` always keep the real clock. The
 * RFC 3339 writers break a time into whole seconds and a non-negative fraction. The parser checks
 * each field at a fixed position, then counts civil days with `days_from_civil`.
 */
#include "util/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <ctime>

namespace ovik::clock {

TimePoint now()
{
    return std::chrono::system_clock::now();
}

namespace {

// Empty until `fix_now_seconds` is called. Once it is set, nothing in this file clears it.
std::optional<int64_t> g_fixed_now;

}  // namespace

void fix_now_seconds(int64_t seconds)
{
    g_fixed_now = seconds;
}

int64_t now_seconds()
{
    if (g_fixed_now) return *g_fixed_now;
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

int64_t now_millis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

namespace {

std::string format_tm(const std::tm& tm, const char* pattern)
{
    // If the result would need more than 127 bytes, `strftime` returns 0 and the text comes out
    // empty.
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string format_utc(int64_t seconds, const char* pattern)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return format_tm(tm, pattern);
}

std::string format_local(int64_t seconds, const char* pattern)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return format_tm(tm, pattern);
}

int64_t weekday_seconds(int64_t from, int64_t to)
{
    int64_t total = 0, t = from;
    tzset();
    // Day by day in local time, so days of 23 or 25 hours count as they are.
    for (int day = 0; t < to && day < 56; ++day) {
        std::time_t at = static_cast<std::time_t>(t);
        std::tm tm{};
        if (!localtime_r(&at, &tm)) break;
        std::tm next = tm;
        next.tm_mday += 1;
        next.tm_hour = next.tm_min = next.tm_sec = 0;
        next.tm_isdst = -1;
        int64_t midnight = static_cast<int64_t>(std::mktime(&next));
        if (midnight <= t) midnight = t + 86400;  // a zone whose clock skips its midnight
        int64_t end = std::min(midnight, to);
        if (tm.tm_wday >= 1 && tm.tm_wday <= 5) total += end - t;
        t = end;
    }
    // The division comes before the multiplication, so the result is floored. For example, 14 days
    // left (1209600 s) counts as 864000 s, which is ten weekdays.
    if (t < to) total += (to - t) / 7 * 5;
    return total;
}

std::string format_local(int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    tzset();  // localtime_r need not look at TZ again
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string rfc3339(int64_t seconds, uint32_t nanos)
{
    std::string out = format_utc(seconds, "%Y-%m-%dT%H:%M:%S");
    if (nanos != 0) {
        // Nanos 5000000 give ".005". Nanos 250000 give ".000250". Nanos 1500 give ".000001500".
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

namespace {

// C++ division truncates toward zero, so a negative remainder is moved into range. For example, -1
// ns becomes seconds -1 and nanos 999999999.
std::pair<int64_t, uint32_t> split(TimePoint t)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    if (rem < 0) {
        rem += 1000000000;
        secs -= 1;
    }
    return {secs, static_cast<uint32_t>(rem)};
}

}  // namespace

std::string rfc3339(TimePoint t)
{
    auto [secs, nanos] = split(t);
    return rfc3339(secs, nanos);
}

std::string backup_stamp(TimePoint t)
{
    auto [secs, nanos] = split(t);
    // The milliseconds are truncated, not rounded: nanos 123999999 give ".123".
    return format_utc(secs, "%Y%m%d-%H%M%S") + fmt::format(".{:03}", nanos / 1000000);
}

namespace {

// The calendar range of the date library the stored times were meant for
// (years -262144 to 262143); outside it a time has no date form.
constexpr int64_t min_calendar_millis = -8334632937600000;
constexpr int64_t max_calendar_millis = 8210298412799999;

bool in_calendar(int64_t millis)
{
    return millis >= min_calendar_millis && millis <= max_calendar_millis;
}

// Whole seconds (rounded down) and the milliseconds left over.
std::pair<int64_t, int64_t> split_millis(int64_t millis)
{
    int64_t secs = millis / 1000;
    // Floors the same way as `split`: -1 ms becomes (-1, 999).
    int64_t rem = millis % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    return {secs, rem};
}

}  // namespace

std::string format_millis(std::optional<int64_t> millis)
{
    if (!millis) return "-";
    // Dates out of range still print, just as the raw millisecond count.
    if (!in_calendar(*millis)) return fmt::format("{}", *millis);
    return format_utc(split_millis(*millis).first, "%Y-%m-%d %H:%M:%S");
}

std::optional<std::string> rfc3339_from_millis(int64_t millis)
{
    if (!in_calendar(millis)) return std::nullopt;
    auto [secs, rem] = split_millis(millis);
    // Turning the milliseconds into nanoseconds makes `rfc3339` print three digits. For example,
    // 1500 ms gives "1970-01-01T00:00:01.500+00:00".
    return rfc3339(secs, static_cast<uint32_t>(rem) * 1000000u);
}

namespace {

bool read_int(std::string_view s, size_t pos, size_t len, int& out)
{
    // Exactly `len` ASCII digits are needed, so a sign or a space fails. Since every character has
    // been checked, the result of `from_chars` is not needed, and four digits always fit an int.
    if (pos + len > s.size()) return false;
    for (size_t i = pos; i < pos + len; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return true;
}

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller has already checked that `month` is in 1..12 before it reaches this lookup.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Counts days since 1970-01-01 in the proleptic Gregorian calendar, with years starting in March
// so that leap days fall at the end. For example, (1970, 1, 1) gives y = 1969, era 4, yoe 369, doy
// 306, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_ms(std::string_view s)
{
    int year, month, day, hour, minute, second;
    // `read_int` checks the first four characters and then the size test runs, both before any
    // `s[k]` is read. This way, input shorter than 19 characters is never indexed past its end.
    if (!read_int(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_int(s, 5, 2, month) || s[7] != '-' ||
        !read_int(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_int(s, 11, 2, hour) ||
        s[13] != ':' || !read_int(s, 14, 2, minute) || s[16] != ':' || !read_int(s, 17, 2, second))
        return std::nullopt;
    // A second of 60 is accepted and adds on like any other second, so 23:59:60 gives the same
    // count as 00:00:00 of the next day.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    size_t pos = 19;
    int64_t millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 3) millis = millis * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (size_t k = digits; k < 3; ++k) millis *= 10;
    }
    int64_t offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The offset has to be exactly ±HH:MM. The `pos + 3 >= s.size()` test guards the read of
        // `s[pos + 3]`.
        if (!read_int(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_int(s, pos + 4, 2, om))
            return std::nullopt;
        // The offset is subtracted to reach UTC: 12:00+05:30 is 330 minutes ahead, which gives
        // 06:30 UTC.
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Any text after the offset is refused.
    if (pos != s.size()) return std::nullopt;
    int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return secs * 1000 + millis;
}

}  // namespace ovik::clock
