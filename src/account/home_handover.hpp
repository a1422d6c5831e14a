// Putting an account into a Codex home as the commands that change a home's
// account do it: Codex's auth.lock held across the whole read-modify-write
// (sync from the home, refresh, writing the files, saving the store), then the
// notice the user needs: a running Codex keeps the account it started with.
#pragma once

#include "codex/auth_lock.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::account {

class HomeHandover {
public:
    // Takes the home's auth.lock (waiting while Codex writes) and notes which
    // saved account the home's credentials hold now.
    explicit HomeHandover(const std::filesystem::path& codex_home);

    // After `id` was written into the home: "提示: Codex 正在使用 …" when it held
    // another account and Codex runs there. Standard error only.
    void report(const std::string& id) const;

private:
    codex::AuthLock lock_;
    std::filesystem::path home_;
    std::optional<std::string> before_;
};

// The id of the account the home's credentials (auth.json or its keyring item) hold, built as a login or
// import would build it; nothing when the file is missing or unusable.
std::optional<std::string> account_in_home(const std::filesystem::path& codex_home);

// Prints the running-Codex notice for `codex_home` when `id` is not the account
// its credentials hold and a Codex process uses that home (`home bind`, which
// writes nothing now but changes what the next run puts there).
void report_running_codex(const std::filesystem::path& codex_home, const std::string& id);

}  // namespace ovik::account
