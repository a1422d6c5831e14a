// Fixtures for quota tests: a private HOME with the provider's endpoints
// pointed at an in-process mock, and OAuth accounts whose access token names
// the mock reply they get.
#pragma once

#include "account/private_home.hpp"
#include "support/mock_provider.hpp"
#include "store/store.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace ovik::test {

// An access token valid until 2100 (no refresh needed), or one that expired
// long ago (`expired`), distinguished by `name`; the same text on every call.
inline std::string access_token(const std::string& name, bool expired = false)
{
    return make_jwt({{"sub", name}, {"exp", expired ? 1000 : 4102444800}});
}

inline Account oauth(const std::string& id, const std::string& email, const std::string& token)
{
    Account a;
    a.id = id;
    a.email = email;
    a.auth_mode = AuthMode::OAuth;
    a.tokens = Tokens{make_jwt({{"email", email}}), token, "refresh-" + id};
    a.created_at = a.updated_at = a.last_used_at = 1;
    return a;
}

inline Account api_key(const std::string& id)
{
    Account a;
    a.id = id;
    a.email = id + "@api";
    a.auth_mode = AuthMode::ApiKey;
    a.openai_api_key = "sk-test-" + id;
    return a;
}

// A token endpoint reply carrying only a new access token.
inline MockReply token_reply(const std::string& new_access_token)
{
    return {200, nlohmann::json{{"access_token", new_access_token}}.dump()};
}

// PrivateHome plus a running mock provider that the program talks to.
class MockedProvider : public PrivateHome {
protected:
    void SetUp() override
    {
        PrivateHome::SetUp();
        save("OVIK_AUTH_BASE_URL", auth_);
        save("OVIK_CHATGPT_BASE_URL", chatgpt_);
        setenv("OVIK_AUTH_BASE_URL", mock.base_url().c_str(), 1);
        setenv("OVIK_CHATGPT_BASE_URL", mock.base_url().c_str(), 1);
    }
    void TearDown() override
    {
        restore("OVIK_AUTH_BASE_URL", auth_);
        restore("OVIK_CHATGPT_BASE_URL", chatgpt_);
        PrivateHome::TearDown();
    }

    void save_store(const Store& store) const { store.save(codex()); }
    Store load_store() const { return Store::load(codex()); }

    MockProvider mock;

private:
    static void save(const char* name, std::optional<std::string>& slot)
    {
        const char* v = std::getenv(name);
        slot = v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v)
    {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    }
    std::optional<std::string> auth_, chatgpt_;
};

}  // namespace ovik::test
