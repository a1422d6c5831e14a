/*
 * Builds unsigned test tokens from a fixed header naming no algorithm, the base64url payload and a
 * literal "sig" part.
 */
#include "support/jwt.hpp"

#include "util/crypto.hpp"

namespace ovik::test {

std::string make_jwt(const nlohmann::json& payload)
{
    return make_jwt_text(payload.dump());
}

std::string make_jwt_text(const std::string& payload_text)
{
    return crypto::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + crypto::base64url_encode(payload_text) +
           ".sig";
}

}  // namespace ovik::test
