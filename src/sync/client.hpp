// The sync client: connects the local store to a sync server.
#pragma once

#include <string>

namespace ovik::sync {

void login(const std::string& server, const std::string& user, const std::string& password);
void pull(bool force);
void push(bool force);
void remote(bool json);
void status();

}  // namespace ovik::sync
