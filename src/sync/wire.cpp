/*
 * Converts the sync API's JSON bodies to and from their structs. The writers build ordered `ojson`
 * objects. The readers first check through `object()` that the value is a JSON object, then read
 * each member and throw `Error` through `fail` when it is absent or has the wrong type.
 */
#include "sync/wire.hpp"

#include "util/error.hpp"

namespace ovik::sync {

namespace {

using json = nlohmann::json;

// Gives back the same value, so a reader can check the type and bind the result in one step. An
// array, string, number or null is refused here, before any member is looked up.
const json& object(const json& value, const char* what)
{
    if (!value.is_object()) fail("invalid type: expected {} object", what);
    return value;
}

}  // namespace

ojson login_request_to_json(const LoginRequest& request)
{
    return ojson{{"username", request.username}, {"password", request.password}};
}

LoginRequest login_request_from_json(const json& value)
{
    const json& obj = object(value, "a LoginRequest");
    return LoginRequest{required_string_member(obj, "username"), required_string_member(obj, "password")};
}

ojson login_response_to_json(const std::string& token)
{
    return ojson{{"token", token}};
}

std::string login_response_from_json(const json& value)
{
    return required_string_member(object(value, "a LoginResponse"), "token");
}

ojson put_state_request_to_json(const PutStateRequest& request)
{
    // An empty `expected_revision` goes to `json_or_null`; `put_state_request_from_json` reads a
    // null here the same way as a missing member.
    return ojson{{"expected_revision", json_or_null(request.expected_revision)},
                 {"force", request.force},
                 {"state", sync_state_to_json(request.state)}};
}

PutStateRequest put_state_request_from_json(const json& value)
{
    const json& obj = object(value, "a PutStateRequest");
    PutStateRequest request;
    // Only an unsigned integer is accepted. For example, 5 gives 5, while -1 or 5.5 is refused
    // instead of being cast.
    if (auto it = obj.find("expected_revision"); it != obj.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) fail("invalid type for `expected_revision`: expected an unsigned integer");
        request.expected_revision = it->get<uint64_t>();
    }
    // Unlike `expected_revision`, `force` has to be present and a real boolean, so null, 0 or
    // "true" are all refused.
    const json& force = required_member(obj, "force");
    if (!force.is_boolean()) fail("invalid type for `force`: expected a boolean");
    request.force = force.get<bool>();
    request.state = sync_state_from_json(required_member(obj, "state"));
    return request;
}

}  // namespace ovik::sync
