// The records kept in the store document "ovik.toml" (see store.hpp) and in
// the sync documents, with their TOML and JSON forms. Keys equal the field names and are written in
// declaration order; absent optionals are left out of TOML and null in JSON.
#pragma once

#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik {

enum class AuthMode { OAuth, ApiKey };

// "oauth" / "api_key": the serialized and displayed names.
std::string_view auth_mode_text(AuthMode mode);

struct Tokens {
    std::string id_token;
    std::string access_token;
    std::optional<std::string> refresh_token;
    bool operator==(const Tokens&) const = default;
};

// The usual lengths of the two quota windows, in seconds.
inline constexpr int64_t kFiveHourWindowSeconds = 5 * 3600;
inline constexpr int64_t kWeekWindowSeconds = 7 * 86400;

// Percentages are what is left, 0 to 100; times are seconds since the epoch.
// The primary slot holds the window shorter than a day ("5h"), the secondary
// slot the one of a day or longer ("weekly").
struct Quota {
    int32_t primary_remaining_percent = 0;
    std::optional<int64_t> primary_reset_time;
    int32_t secondary_remaining_percent = 0;
    std::optional<int64_t> secondary_reset_time;
    int64_t updated_at = 0;
    // The length of the window reported for each slot; none when the reply had
    // no window for it (its percentage is then 100 and means nothing). Records
    // written before lengths were kept read as both windows at their usual lengths.
    // TOML writes "none" as 0 (it has no null); JSON as null.
    std::optional<int64_t> primary_window_seconds = kFiveHourWindowSeconds;
    std::optional<int64_t> secondary_window_seconds = kWeekWindowSeconds;
    bool operator==(const Quota&) const = default;
};

struct Account {
    std::string id;
    std::string email;
    AuthMode auth_mode = AuthMode::OAuth;
    std::optional<std::string> alias;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> api_provider_name;
    std::optional<std::string> plan_type;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_id;
    std::optional<Tokens> tokens;
    std::optional<std::string> openai_api_key;
    std::optional<std::string> api_base_url;
    std::optional<Quota> quota;
    std::optional<std::string> fingerprint_id;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    int64_t last_used_at = 0;
    bool requires_reauth = false;
    // When the provider last refused the refresh token (seconds); kept in the
    // store file only, so that processes waiting for the store do not send a
    // refused token again.
    std::optional<int64_t> refresh_rejected_at;
    bool operator==(const Account&) const = default;
};

// An account removed from the store, kept kRemovalKeepSeconds so that sync
// carries the removal to the other machines instead of bringing the account back.
struct Removal {
    std::string id;
    int64_t removed_at = 0;
    bool operator==(const Removal&) const = default;
};
inline constexpr int64_t kRemovalKeepSeconds = 90 * 86400;

struct Meta {
    uint32_t version = 1;
    std::optional<std::string> current_account_id;
    std::optional<std::string> current_home;
    // The ranking automatic choices use when a command names none ("soonest-reset"; none: the default).
    std::optional<std::string> auto_policy;
    // The account that was current before the last switch (`switch -` goes back to it).
    std::optional<std::string> previous_account_id;
    // Whether bare `switch` on a terminal opens the picker instead of choosing by itself.
    bool switch_picker = false;
    // Makes `id` the current account, the one before it the previous one.
    void make_current(const std::string& id);
    // The Meta of a new store (and of a document without a meta table).
    static Meta default_meta();
    bool operator==(const Meta&) const = default;
};

struct Home {
    std::string name;
    std::string path;
    std::optional<std::string> bound_account_id;
    bool operator==(const Home&) const = default;
};

struct Settings {
    uint64_t quota_concurrency = 4;
    bool operator==(const Settings&) const = default;
};

struct SyncConfig {
    std::optional<std::string> server_url;
    std::optional<std::string> username;
    std::optional<std::string> token;
    std::optional<int64_t> last_pull_at;
    std::optional<int64_t> last_push_at;
    std::optional<uint64_t> last_remote_revision;
    // An extra CA certificate file (absolute path) trusted for the server's HTTPS.
    std::optional<std::string> ca_file;
    bool operator==(const SyncConfig&) const = default;
};

struct ServerUser {
    std::string username;
    std::string salt;
    std::string password_hash;
    int64_t created_at = 0;
    // How password_hash was made (sync/password_hash.hpp); empty for the
    // salted SHA-256 of files written before the member existed.
    std::string password_method;
    bool operator==(const ServerUser&) const = default;
};

struct ServerSession {
    std::string username;
    std::string token_hash;
    int64_t created_at = 0;
    bool operator==(const ServerSession&) const = default;
};

struct ServerConfig {
    std::vector<ServerUser> users;
    std::vector<ServerSession> sessions;
    bool operator==(const ServerConfig&) const = default;
};

// One user's account document on the sync server.
struct AccountSyncState {
    uint64_t revision = 0;
    int64_t updated_at = 0;
    std::vector<Account> accounts;
    // None when the sender predates removals (its document has no `removals`).
    std::optional<std::vector<Removal>> removals;
    bool operator==(const AccountSyncState&) const = default;
};

// TOML text of the server documents, and parsing it back: "server.toml" holds
// the config in its one table `server` (absent: no users, no sessions); a state
// file holds the state's members at the top level. Parsing throws Error with
// the reader's message (line and column for syntax errors, "missing field
// `x`" or "invalid type" for records).
std::string server_config_to_toml(const ServerConfig& config);
ServerConfig server_config_from_toml(std::string_view text);
std::string sync_state_to_toml(const AccountSyncState& state);
AccountSyncState sync_state_from_toml(std::string_view text);

// JSON forms: every key present, absent values as null.
ojson account_to_json(const Account& account);
ojson quota_to_json(const Quota& quota);
ojson home_to_json(const Home& home);
ojson sync_state_to_json(const AccountSyncState& state);
// Throw Error with a message naming the bad member.
Account account_from_json(const nlohmann::json& value);
AccountSyncState sync_state_from_json(const nlohmann::json& value);

}  // namespace ovik
