/*
 * Each home command here only passes its command name to not_ready; none of them uses its
 * arguments.
 */
#include "account/homes.hpp"

#include "util/not_ready.hpp"

namespace ovik::account {

void list_homes(bool) { not_ready("home list"); }
void create_home(const std::string&, const std::filesystem::path&, const std::optional<std::string>&) { not_ready("home create"); }
void bind_home(const std::string&, const std::string&) { not_ready("home bind"); }
void home_path(const std::string&) { not_ready("home path"); }
void remove_home(const std::string&) { not_ready("home remove"); }
// The name passed is "run --home", the command that would use this lookup.
std::pair<std::filesystem::path, std::optional<std::string>> resolve_home_for_run(const std::string&) { not_ready("run --home"); }

}  // namespace ovik::account
