#include "codex/jwt.hpp"

#include "util/not_ready.hpp"

namespace ovik::codex {

JwtPayload decode_payload(std::string_view) { not_ready("jwt"); }
bool token_expired(std::string_view, int64_t) { not_ready("jwt"); }

}  // namespace ovik::codex
