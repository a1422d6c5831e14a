// `ovik doctor`: read-only checks of the store, every known Codex home, the
// codex program and the sync server, one finding per check. Findings never
// hold a token or key (nor parser excerpts of files that hold them).
#pragma once

#include "platform/context.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::doctor {

enum class Status { Ok, Warn, Fail };

// "ok", "warn", "fail".
std::string_view status_text(Status status);

struct Finding {
    std::string check;  // what was looked at: "store", "auth.json (work)", ...
    Status status = Status::Ok;
    std::string detail;  // what was found
    std::string hint;  // what to do about it; empty when nothing
};

// Every check of the store of `store_home` and its homes, in a fixed order.
// Only asks the network when a sync server is configured.
std::vector<Finding> run_checks(const std::filesystem::path& store_home);

// What to do about a file that cannot be read: fix its permissions when the
// system refused access (a backup would be refused the same way), else
// repair it by hand or restore it from the ovik-backups folder `backups`.
std::string unreadable_file_hint(const std::string& message, const std::string& file, const std::string& backups);

// Prints the findings (a line each, or JSON) and returns 1 when any failed, else 0.
int run_doctor(const platform::Context& ctx, bool json);

}  // namespace ovik::doctor
