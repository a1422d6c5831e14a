/*
 * Tests util/crypto against known SHA-256 vectors. It also covers hex output, random bytes,
 * constant_time_equal (including unequal lengths), and base64url, whose encoder writes no padding
 * and whose decoder rejects anything non-canonical.
 */
#include "util/crypto.hpp"

#include "platform/random.hpp"

#include <gtest/gtest.h>

using namespace ovik::crypto;

TEST(Crypto, Sha256AndHex)
{
    // These are the published digests of the empty string and "abc".
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Crypto, RandomBytesAndConstantTimeCompare)
{
    EXPECT_EQ(ovik::platform::random_bytes(32).size(), 32u);
    EXPECT_NE(ovik::platform::random_bytes(16), ovik::platform::random_bytes(16));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    // Strings of different lengths compare unequal, not only those that differ in a byte.
    EXPECT_FALSE(constant_time_equal("secret", "secrets"));
}

TEST(Crypto, Base64UrlRoundTripsEveryLength)
{
    std::string bytes;
    // Lengths 0 to 39 cover every remainder mod 3, and i * 37 + 251 wraps into high byte values.
    for (int i = 0; i < 40; ++i) {
        std::string text = base64url_encode(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64url_decode(text), bytes) << text;
        bytes += static_cast<char>(i * 37 + 251);
    }
    // These bytes encode to '-' and '_' where plain base64 would use '+' and '/'.
    EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(base64url_decode("eyJhIjoxfQ"), std::string("{\"a\":1}"));
}

TEST(Crypto, Base64UrlDecodingIsStrict)
{
    // Rejected inputs are padding, '+' or '/', spaces, and lengths with remainder 1 mod 4. "YR"
    // and "YWJ" are also refused because their last character leaves nonzero unused bits: R is 17,
    // whose low four bits are 0001, while "YQ" (Q is 16) is accepted.
    for (const char* bad : {"eyJhIjoxfQ==", "ab+/", "ab/c", "a", "abcde", "ab c", "YR", "YWJ"})
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64url_decode(""), std::string());
    EXPECT_EQ(base64url_decode("YQ"), std::string("a"));
    EXPECT_EQ(base64url_decode("YWI"), std::string("ab"));
}
