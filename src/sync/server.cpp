#include "sync/server.hpp"

#include "util/not_ready.hpp"

namespace ovik::sync {

void run_server(const std::string&, const std::optional<std::filesystem::path>&) { not_ready("server run"); }
void add_user(const std::string&, const std::string&, const std::optional<std::filesystem::path>&) { not_ready("server user add"); }

}  // namespace ovik::sync
