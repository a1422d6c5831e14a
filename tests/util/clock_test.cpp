/*
 * Tests util/clock conversions: RFC 3339 output with the shortest exact fraction, backup stamps,
 * strftime-style formatting, millisecond helpers with their out-of-range fallbacks, and strict RFC
 * 3339 parsing to milliseconds. The last test has weekday_seconds count Monday-to-Friday time in
 * the zone set through TZ.
 */
#include "util/clock.hpp"

#include "support/private_home.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace ovik::clock;

TEST(Clock, Rfc3339ShowsTheShortestExactFraction)
{
    struct Case {
        int64_t seconds;
        uint32_t nanos;
        const char* text;
    };
    // The fraction keeps 3, 6 or 9 digits, whichever is the shortest exact form: 500000000 ns
    // gives .500, 123456000 gives .123456, and 1 gives .000000001.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1700000000, 0, "2023-11-14T22:13:20+00:00"},
        {1700000000, 500000000, "2023-11-14T22:13:20.500+00:00"},
        {1700000000, 1000000, "2023-11-14T22:13:20.001+00:00"},
        {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
        {1700000000, 1000, "2023-11-14T22:13:20.000001+00:00"},
        {1700000000, 123456789, "2023-11-14T22:13:20.123456789+00:00"},
        {1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(rfc3339(c.seconds, c.nanos), c.text);
    // The time-point form splits seconds and nanoseconds the same way, also before 1970.
    EXPECT_EQ(rfc3339(TimePoint(std::chrono::milliseconds(-500))), "1969-12-31T23:59:59.500+00:00");
}

TEST(Clock, BackupStampAndStrftime)
{
    TimePoint t = TimePoint(std::chrono::milliseconds(1700000000007LL));
    // The stamp is UTC date, a dash, the time, and milliseconds.
    EXPECT_EQ(backup_stamp(t), "20231114-221320.007");
    // 999999 µs truncates to .999 and is not rounded up into the next second.
    EXPECT_EQ(backup_stamp(TimePoint(std::chrono::microseconds(1700000000999999LL))), "20231114-221320.999");
    EXPECT_EQ(format_utc(1700000000, "%Y-%m-%d %H:%M"), "2023-11-14 22:13");
}

TEST(Clock, MillisecondForms)
{
    // An absent value is shown as "-".
    EXPECT_EQ(format_millis(std::nullopt), "-");
    EXPECT_EQ(format_millis(1740816309999), "2025-03-01 08:05:09");
    EXPECT_EQ(format_millis(-1), "1969-12-31 23:59:59");
    // A value this large is printed as its plain digits, while rfc3339_from_millis returns nullopt
    // for it.
    EXPECT_EQ(format_millis(9000000000000000000), "9000000000000000000");
    EXPECT_EQ(rfc3339_from_millis(1740816309120), "2025-03-01T08:05:09.120+00:00");
    EXPECT_EQ(rfc3339_from_millis(9000000000000000000), std::nullopt);
}

TEST(Clock, ParsesRfc3339ToMilliseconds)
{
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14T22:13:20Z"), 1700000000000LL);
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14T22:13:20.5Z"), 1700000000500LL);
    // Digits past milliseconds are dropped, not rounded: .123456789 gives 123.
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14T22:13:20.123456789+00:00"), 1700000000123LL);
    // The offset is subtracted: 06:13:20 at +08:00 is 22:13:20 UTC on the previous day.
    EXPECT_EQ(parse_rfc3339_ms("2023-11-15T06:13:20+08:00"), 1700000000000LL);
    EXPECT_EQ(parse_rfc3339_ms("2023-11-14T17:13:20-05:00"), 1700000000000LL);
    EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59Z"), -1000LL);
    // 2024 and 2000 are leap years, and the rejected list holds the non-leap 2023 and 1900.
    EXPECT_EQ(parse_rfc3339_ms("2024-02-29T00:00:00Z"), 1709164800000LL);
    EXPECT_EQ(parse_rfc3339_ms("2000-02-29T00:00:00Z"), 951782400000LL);
    // These are refused: no time, no offset, month 13, an empty fraction, trailing text, an offset
    // without a colon, and days that do not exist.
    for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20.Z",
                            "2023-11-14T22:13:20Zjunk", "2023-11-14T22:13:20+0800", "2023-02-29T00:00:00Z",
                            "2023-04-31T00:00:00Z", "1900-02-29T00:00:00Z"})
        EXPECT_EQ(parse_rfc3339_ms(bad), std::nullopt) << bad;
}

// Weekday time counts local days, whatever the zone; a far-off end neither hangs nor overflows.
TEST(Clock, WeekdaySecondsCountMondayToFridayInLocalTime)
{
    const int64_t monday = 1767571200;  // 2026-01-05 00:00 UTC
    const int64_t h = 3600, day = 24 * h;
    struct Case {
        const char* zone;
        int64_t from, to, weekday;
    };
    // Friday noon to Monday 02:00 counts 12 h of Friday plus 2 h of Monday, giving 14 h. An end
    // before the start counts nothing.
    const Case cases[] = {
        {"UTC", monday, monday + 7 * day, 5 * day},
        {"UTC", monday + 4 * day + 12 * h, monday + 7 * day + 2 * h, 14 * h},  // Friday noon to Monday 02:00
        {"UTC", monday + 5 * day, monday + 6 * day + 23 * h, 0},  // within a weekend
        {"UTC", monday + day, monday, 0},
        {"UTC", monday - h, monday + 23 * h, 23 * h},  // an hour of Sunday
        {"CET-1", monday - h, monday + 23 * h, day},  // the same hours are all Monday one zone east
    };
    for (const Case& c : cases) {
        // TZ is set only for this case; "CET-1" is one hour east of UTC, so Sunday 23:00 UTC is
        // already Monday.
        ovik::test::ScopedEnv zone("TZ", c.zone);
        EXPECT_EQ(weekday_seconds(c.from, c.to), c.weekday) << c.zone << " " << c.from << " " << c.to;
    }
    ovik::test::ScopedEnv zone("TZ", "UTC");
    // An end at the largest int64 must still return, with a positive count.
    EXPECT_GT(weekday_seconds(monday, std::numeric_limits<int64_t>::max()), 0);
}
