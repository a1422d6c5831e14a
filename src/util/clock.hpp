// Wall-clock time in UTC and its text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
// Whole seconds since the Unix epoch (the fixed time, when one is set).
int64_t now_seconds();
// Makes now_seconds() return `seconds` from now on: the hidden OVIK_NOW that
// lets tests run commands at chosen times.
void fix_now_seconds(int64_t seconds);
int64_t now_millis();

// RFC 3339 in UTC with "+00:00"; a fraction only when non-zero, with the
// fewest of 3, 6 or 9 digits that show every non-zero digit.
std::string rfc3339(TimePoint t);
std::string rfc3339(int64_t seconds, uint32_t nanos = 0);

// strftime-style formatting of a UTC time (seconds since the epoch).
std::string format_utc(int64_t seconds, const char* pattern);
// The same in the local time zone (TZ, else the system's).
std::string format_local(int64_t seconds, const char* pattern);

// The seconds of [from, to) that fall on Monday to Friday in the local time
// zone (TZ, else the system's); beyond eight weeks, five sevenths of the rest.
int64_t weekday_seconds(int64_t from, int64_t to);

// "%Y-%m-%d %H:%M:%S" in the local time zone (TZ) of seconds since the epoch.
std::string format_local(int64_t seconds);

// "%Y%m%d-%H%M%S" plus "." and three digits of milliseconds, for backup names.
std::string backup_stamp(TimePoint t);

// "%Y-%m-%d %H:%M:%S" in UTC of milliseconds since the epoch; "-" when
// absent, the plain number when the date is beyond the calendar's range.
std::string format_millis(std::optional<int64_t> millis);

// RFC 3339 in UTC ("+00:00") of milliseconds since the epoch; nothing when
// the date is beyond the calendar's range.
std::optional<std::string> rfc3339_from_millis(int64_t millis);

// Parses an RFC 3339 timestamp ("Z" or a numeric offset, optional fraction)
// to milliseconds since the epoch.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace ovik::clock
