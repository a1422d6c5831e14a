#include "sync/client.hpp"

#include "util/not_ready.hpp"

namespace ovik::sync {

void login(const std::string&, const std::string&, const std::string&) { not_ready("sync login"); }
void pull(bool) { not_ready("pull"); }
void push(bool) { not_ready("push"); }
void remote(bool) { not_ready("sync remote"); }
void status() { not_ready("sync status"); }

}  // namespace ovik::sync
