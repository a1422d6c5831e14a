// The JSON bodies of the sync API and the status phrases, shared by the server
// and its client.
// Readers throw Error naming the missing or mistyped member.
#pragma once

#include "store/records.hpp"
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ovik::sync {

struct LoginRequest {
    std::string username;
    std::string password;
};

struct PutStateRequest {
    std::optional<uint64_t> expected_revision;  // missing and null both read as none
    bool force = false;
    AccountSyncState state;  // only its accounts are stored
};

ojson login_request_to_json(const LoginRequest& request);
LoginRequest login_request_from_json(const nlohmann::json& value);

ojson login_response_to_json(const std::string& token);
// The `token` of a LoginResponse.
std::string login_response_from_json(const nlohmann::json& value);

ojson put_state_request_to_json(const PutStateRequest& request);
PutStateRequest put_state_request_from_json(const nlohmann::json& value);

}  // namespace ovik::sync
