// Small records for the sync tests.
#pragma once

#include "store/records.hpp"

#include <string>

namespace ovik::test {

// Builds an OAuth account whose id, access and refresh tokens are the id with a fixed prefix, so
// each id gives distinct tokens; the other times stay fixed.
inline Account sync_account(const std::string& id, const std::string& email, int64_t updated_at = 100)
{
    Account a;
    a.id = id;
    a.email = email;
    a.auth_mode = AuthMode::OAuth;
    a.tokens = Tokens{"id-" + id, "access-" + id, "refresh-" + id};
    a.created_at = 1;
    a.updated_at = updated_at;
    a.last_used_at = 2;
    return a;
}

}  // namespace ovik::test
