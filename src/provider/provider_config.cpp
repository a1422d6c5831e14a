/*
 * Builds the endpoint URLs from two base URLs, each read from its environment variable on every
 * call, with a built-in host as the fallback.
 */
#include "provider/provider_config.hpp"

#include "platform/env.hpp"
#include "util/text.hpp"

namespace ovik::provider {

namespace {

std::string base_from_env(const char* name, const char* fallback)
{
    auto v = platform::getenv(name);
    std::string base = v ? text::trim(*v) : std::string();
    if (base.empty()) base = fallback;
    return text::trim_trailing(base, '/');
}

}  // namespace

std::string auth_base_url()
{
    return base_from_env("OVIK_AUTH_BASE_URL", "https://auth.openai.com");
}
std::string authorize_endpoint()
{
    return auth_base_url() + "/oauth/authorize";
}
std::string token_endpoint()
{
    return auth_base_url() + "/oauth/token";
}
std::string chatgpt_base_url()
{
    return base_from_env("OVIK_CHATGPT_BASE_URL", "https://chatgpt.com");
}
std::string usage_endpoint()
{
    return chatgpt_base_url() + "/backend-api/wham/usage";
}

}  // namespace ovik::provider
