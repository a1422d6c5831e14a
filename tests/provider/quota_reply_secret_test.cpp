// A usage reply that does not parse is reported without the text the reader
// stopped at: the reply may carry tokens.
#include "provider/quota.hpp"
#include "provider/quota_support.hpp"
#include "support/errors.hpp"

#include <gtest/gtest.h>

using namespace ovik;
using namespace ovik::provider;
using namespace ovik::test;

namespace {

constexpr const char* kSecret = "SECRET-9c1e";

std::string joined(const std::vector<std::string>& chain)
{
    std::string out;
    for (const std::string& m : chain) out += m + "\n";
    return out;
}

using QuotaReplySecret = MockedProvider;

TEST_F(QuotaReplySecret, BrokenReplyIsReportedWithoutItsText)
{
    const std::string body = std::string("{\"access_token\":\"") + kSecret;
    auto parse = error_chain([&] { parse_usage_response(body); });
    ASSERT_FALSE(parse.empty());
    EXPECT_EQ(joined(parse).find(kSecret), std::string::npos) << joined(parse);

    std::string token = access_token("broken");
    mock.set_usage_reply(token, {200, body});
    auto fetch = error_chain([&] { fetch_quota(token, std::nullopt); });
    ASSERT_FALSE(fetch.empty());
    EXPECT_EQ(fetch.front(), "解析配额响应失败");
    EXPECT_EQ(joined(fetch).find(kSecret), std::string::npos) << joined(fetch);
}

}  // namespace
