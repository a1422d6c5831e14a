// An account lent to a Codex home for the length of one `run`. What the home
// holds is noted before ovik first writes there and put back when the run ends,
// after the tokens the program renewed meanwhile were taken into the store.
// Nothing is put back when the home already held the lent account, or when
// another command (a `switch`) changed the home's account during the run: its
// choice stands.
#pragma once

#include "account/custody.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ovik::account {

class HomeLoan {
public:
    HomeLoan(std::filesystem::path store_home, std::filesystem::path home);

    const std::filesystem::path& home() const { return home_; }
    // The account this loan last put into the home, if any.
    const std::optional<std::string>& lent() const { return lent_; }

    // Puts saved account `id` into the home within `tx` and commits it, under
    // the home's auth.lock. What the home holds is noted first, unless it is
    // what this loan put there. With `notice`, the notices of a switch follow
    // (a Codex still running there keeps its account).
    void lend(StoreTransaction& tx, const std::string& id, bool notice);

    // One store transaction under the home's auth.lock: the home's renewed
    // tokens are taken, then, when the home still holds the lent account and
    // held another one before, that one goes back: a saved account from the
    // store, else the auth.json it had (none: the file is removed), and the
    // config.toml it had when nobody edited it since. No-op when nothing was lent.
    void end();

private:
    // The home's files as they were before the loan.
    struct Before {
        std::optional<std::string> id;
        std::optional<std::string> auth_text;
        std::optional<std::string> config_text;
    };
    void put_back(const Store& store) const;

    std::filesystem::path store_home_;
    std::filesystem::path home_;
    std::optional<std::string> lent_;
    std::optional<std::string> config_after_;  // config.toml as the last lend left it
    Before before_;
};

}  // namespace ovik::account
