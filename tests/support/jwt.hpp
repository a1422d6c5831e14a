// Unsigned JWTs for tests: the program only reads the claims, never checks a
// signature, so "header.payload.sig" is all a token needs.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace ovik::test {

// A token carrying `payload` as its claims.
std::string make_jwt(const nlohmann::json& payload);
// A token whose payload is exactly `payload_text` (any bytes, JSON or not).
std::string make_jwt_text(const std::string& payload_text);

}  // namespace ovik::test
