/*
 * Table test of accepts_coding for "zstd". Names match whole and in any case, and other parameters
 * are ignored. A named zstd overrides a wildcard in either order, and q=0 refuses. A malformed q
 * also refuses: more than three decimals, above 1, empty or missing its value.
 */
#include "sync/accept_encoding.hpp"

#include <gtest/gtest.h>

using ovik::sync::accepts_coding;

TEST(AcceptEncoding, ZstdIsTakenOnlyWhenAllowed)
{
    struct Case {
        const char* field;
        bool zstd;
    };
    const Case cases[] = {
        {"", false},
        {"zstd", true},
        {"deflate, gzip, br, zstd", true},  // what libcurl sends
        {"ZSTD", true},
        {" gzip ;q=1 , zstd ; Q=0.5 ", true},
        {"zstd;q=0", false},
        {"zstd;q=0.000", false},
        {"zstd;q=0.001", true},
        {"zstd;q=1.000", true},
        {"gzip, br", false},
        {"identity", false},
        {"*", true},
        {"*;q=0", false},
        {"gzip, *;q=0.1", true},
        {"zstd;q=0, *", false},
        {"*, zstd;q=0", false},
        {"zstd, zstd;q=0", true},
        {"zstd;q=2", false},
        {"zstd;q=1.5", false},
        {"zstd;q=0.5000", false},
        {"zstd;q=", false},
        {"zstd;q", false},
        {"zstd;level=1", true},
        {"zstdx, xzstd", false},
        {",,zstd,", true},
    };
    // The field is streamed into the failure message so a broken case names itself.
    for (const Case& c : cases) EXPECT_EQ(accepts_coding(c.field, "zstd"), c.zstd) << c.field;
}
