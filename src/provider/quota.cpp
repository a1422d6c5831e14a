#include "provider/quota.hpp"

#include "util/not_ready.hpp"

namespace ovik::provider {

void quota_command(const std::vector<std::string>&, bool) { not_ready("quota"); }

}  // namespace ovik::provider
