/*
 * Tests decode_payload, which reads the second dot-separated part of a JWT as base64url-encoded
 * JSON into typed claims without looking at any signature. It also tests token_expired, which
 * compares the exp claim with the clock under a margin. Failures are inspected through
 * error_chain, whose first entry is the context naming the stage that failed and whose later
 * entries hold the cause.
 */
#include "codex/jwt.hpp"

#include "support/errors.hpp"
#include "support/jwt.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using namespace ovik::codex;

using ovik::test::error_chain;
using ovik::test::make_jwt_text;

TEST(Jwt, ReadsClaimsWithOrWithoutSignature)
{
    std::string body = R"({"email":"a@b.c","sub":"s1","exp":1700000000,"https://api.openai.com/auth":)"
                       R"({"chatgpt_plan_type":"team","account_id":"acc","organization_id":"org"},"other":[1,2]})";
    std::string encoded = crypto::base64url_encode(body);
    // Tokens with two, three and four parts all decode the same, so nothing after the payload part
    // is inspected.
    for (const std::string& token : {"h." + encoded, "h." + encoded + ".sig", "h." + encoded + ".sig.more"}) {
        JwtPayload p = decode_payload(token);
        EXPECT_EQ(p.email, "a@b.c");
        EXPECT_EQ(p.sub, "s1");
        EXPECT_EQ(p.exp, 1700000000);
        // ASSERT stops the test if auth is absent, because the next lines dereference it.
        ASSERT_TRUE(p.auth);
        EXPECT_EQ(p.auth->chatgpt_plan_type, "team");
        EXPECT_EQ(p.auth->account_id, "acc");
        EXPECT_EQ(p.auth->organization_id, "org");
    }
}

TEST(Jwt, NullOrMissingClaimsAreAbsent)
{
    // A JSON null leaves an optional claim empty, the same as omitting it. This includes the
    // nested auth object.
    JwtPayload p = decode_payload(make_jwt_text(R"({"email":null,"https://api.openai.com/auth":null})"));
    EXPECT_FALSE(p.email);
    EXPECT_FALSE(p.exp);
    EXPECT_FALSE(p.auth);
    EXPECT_FALSE(decode_payload(make_jwt_text("{}")).auth);
}

TEST(Jwt, RejectsMalformedTokensWithTheirContext)
{
    // A token with no dot fails with only the format message and no nested cause, so the chain has
    // exactly one entry.
    EXPECT_EQ(error_chain([] { decode_payload("no-dot-here"); }), std::vector<std::string>{"JWT 格式无效"});

    std::string good = crypto::base64url_encode(R"({"a":1})");  // "eyJhIjoxfQ", "==" in standard base64
    struct Case {
        std::string token;
        const char* context;
    };
    // The first four rows must fail in base64 decoding: padding, a standard-alphabet character,
    // non-zero trailing bits, and an impossible length. The rest must fail in JSON parsing: an
    // empty payload, a non-object, a non-integer exp, a wrongly typed email, or an auth claim that
    // is not an object.
    const Case cases[] = {
        {"h." + good + "==", "JWT payload base64 解码失败"},  // padding
        {"h.eyJ+Ijox", "JWT payload base64 解码失败"},  // "+" is not in the URL-safe alphabet
        {"h.eyJhIjoxfR", "JWT payload base64 解码失败"},  // non-zero unused bits in the last character
        {"h.eyJhI", "JWT payload base64 解码失败"},  // impossible length (5 characters)
        {"h.", "JWT payload JSON 解析失败"},  // empty payload
        {"h." + crypto::base64url_encode("[1]"), "JWT payload JSON 解析失败"},
        {"h." + crypto::base64url_encode(R"({"exp":1.5})"), "JWT payload JSON 解析失败"},
        {"h." + crypto::base64url_encode(R"({"exp":1e3})"), "JWT payload JSON 解析失败"},
        {"h." + crypto::base64url_encode(R"({"email":7})"), "JWT payload JSON 解析失败"},
        {"h." + crypto::base64url_encode(R"({"https://api.openai.com/auth":"x"})"), "JWT payload JSON 解析失败"},
    };
    for (const Case& c : cases) {
        auto chain = error_chain([&] { decode_payload(c.token); });
        // At least two entries: the stage context, then the underlying decoder or parser error.
        ASSERT_GE(chain.size(), 2u) << c.token;
        EXPECT_EQ(chain.front(), c.context) << c.token;
    }
}

TEST(Jwt, ExpiryUsesTheMarginInclusively)
{
    int64_t now = clock::now_seconds();
    auto with_exp = [](int64_t exp) { return make_jwt_text(R"({"exp":)" + std::to_string(exp) + "}"); };
    // A second may tick between building the token and checking it; allow for it on the "not expired" side.
    EXPECT_TRUE(token_expired(with_exp(now + 300), 300));
    EXPECT_FALSE(token_expired(with_exp(now + 302), 300));
    EXPECT_TRUE(token_expired(with_exp(now - 1), 0));
    // A token without exp never counts as expired.
    EXPECT_FALSE(token_expired(make_jwt_text("{}"), 300));
    // A token that cannot be decoded counts as expired whatever the margin, even a very negative
    // one.
    EXPECT_TRUE(token_expired("garbage", 300));
    EXPECT_TRUE(token_expired("h.%%%", -1000000));
}
