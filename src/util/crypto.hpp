// SHA-256, constant-time comparison and base64url, on Nettle (no OpenSSL:
// loading libcrypto would slow every start). Random bytes: platform/random.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::crypto {

// Raw 32-byte digest and its lowercase hexadecimal form.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hex(std::string_view bytes);

// Compares without an early exit, so timing does not reveal the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

// URL-safe base64 without padding.
std::string base64url_encode(std::string_view bytes);
// Strict decoding: no "=", only the URL-safe alphabet, no impossible length,
// no non-zero unused bits. Nothing on any violation.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace ovik::crypto
