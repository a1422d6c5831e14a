/*
 * Checks that the mock plays scripted replies in order, answers 500 once the token queue is empty,
 * and records each request with its decoded form, its raw body and lower-cased header names.
 */
#include "provider/http_client.hpp"
#include "support/mock_provider.hpp"

#include <gtest/gtest.h>

using namespace ovik;

TEST(MockProvider, ScriptedRepliesAndRecordedForms)
{
    test::MockProvider mock;
    mock.push_token_reply({200, R"({"access_token":"a"})"});
    mock.set_usage_reply("tok", {200, test::usage_body(10, 20)});

    auto c = http::client();
    auto r = c.post_form(mock.base_url() + "/oauth/token", {{"grant_type", "refresh_token"}, {"x", "a b+c"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"access_token":"a"})");
    // The one queued token reply went to the first post, so this second post finds the queue
    // empty.
    EXPECT_EQ(c.post_form(mock.base_url() + "/oauth/token", {}).status, 500);

    auto u = c.get(mock.base_url() + "/backend-api/wham/usage", {{"Authorization", "Bearer tok"}});
    EXPECT_EQ(u.status, 200);
    auto reqs = mock.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].form.at("x"), "a b+c");
    EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&x=a%20b%2Bc");
    EXPECT_EQ(reqs[2].headers.at("authorization"), "Bearer tok");
}
