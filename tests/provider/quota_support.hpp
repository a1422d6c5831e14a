// Fixtures for quota tests: a private HOME with the provider's endpoints
// pointed at an in-process mock, and OAuth accounts whose access token names
// the mock reply they get.
#pragma once

#include "store/store.hpp"
#include "support/capture.hpp"
#include "support/mock_provider.hpp"
#include "support/private_home.hpp"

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
    void save_store(const Store& store) const { store.save(codex()); }
    Store load_store() const { return Store::load(codex()); }

    MockProvider mock;

private:
    ScopedEnv auth_{"OVIK_AUTH_BASE_URL", mock.base_url()};
    ScopedEnv chatgpt_{"OVIK_CHATGPT_BASE_URL", mock.base_url()};
};

}  // namespace ovik::test
