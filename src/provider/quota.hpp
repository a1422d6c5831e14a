// Quota: the usage endpoint, refreshing the cached figures of many accounts in
// bounded batches, and the `quota` command.
#pragma once

#include <string>
#include <vector>

namespace ovik::provider {

// `quota`.
void quota_command(const std::vector<std::string>& accounts, bool json);

}  // namespace ovik::provider
