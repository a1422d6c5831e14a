/*
 * Converts accounts, removal lists, server users and sessions, and sync state to and from TOML and
 * JSON. Each reader is written once as a template over a reader type: toml_io::Reader,
 * toml_io::PlainReader or the local JsonReader. All three offer the same calls (str, opt_str,
 * integer, i32, opt_u64, opt_bool, sub, where, and opt_array/element for the TOML ones). The named
 * non-template overloads instantiate those templates for each TOML reader. Writing goes key by key
 * through toml_io::Writer, or builds ojson objects. Readers report bad input through fail with the
 * field and its location.
 */
#include "store/records.hpp"

#include "store/records_toml.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <limits>

namespace ovik {

std::string_view auth_mode_text(AuthMode mode)
{
    // Any mode other than OAuth is written as "api_key"; read_account accepts exactly these two
    // words back and rejects every other word.
    return mode == AuthMode::OAuth ? "oauth" : "api_key";
}

void Meta::make_current(const std::string& id)
{
    // The previous account only changes when a different account was current. For example, with
    // current "a", make_current("b") leaves previous "a" and current "b"; calling
    // make_current("b") again keeps previous "a". With no current account, previous is left as it
    // was.
    if (current_account_id && *current_account_id != id) previous_account_id = current_account_id;
    current_account_id = id;
}

Meta Meta::default_meta()
{
    // Only current_home is set; every other member keeps the default Meta gives it.
    Meta m;
    m.current_home = "default";
    return m;
}

namespace {

using json = nlohmann::json;

// Gives a JSON object the same calls as the TOML readers so read_account can be shared. It holds a
// reference to the object, so the json must outlive it. where_ is the dotted path quoted in each
// error message.
class JsonReader {
public:
    JsonReader(const json& obj, std::string where) : obj_(obj), where_(std::move(where))
    {
        // Anything but an object is rejected here, before any field is read.
        if (!obj_.is_object()) fail("invalid type: expected an object for {}", where_);
    }

    bool has(const char* key) const { return obj_.contains(key); }
    const json* get(const char* key) const
    {
        auto it = obj_.find(key);
        // A JSON null counts as absent for every opt_ read, while has() still sees the key.
        // window_seconds relies on that difference: a null window is present but has no value, so
        // it means no window.
        if (it == obj_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    [[noreturn]] void missing(const char* key) const { fail("missing field `{}` in {}", key, where_); }
    [[noreturn]] void invalid(const char* key, const char* expected) const
    {
        fail("invalid type for `{}` in {}: expected {}", key, where_, expected);
    }
    std::optional<std::string> opt_str(const char* key) const
    {
        const json* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) invalid(key, "a string");
        return v->get<std::string>();
    }
    std::string str(const char* key) const
    {
        auto v = opt_str(key);
        if (!v) missing(key);
        return *v;
    }
    std::optional<JsonReader> sub(const char* key) const
    {
        const json* v = get(key);
        if (!v) return std::nullopt;
        // The path grows with each level, e.g. "account" becomes "account.quota", so messages name
        // the nested field.
        return JsonReader(*v, where_ + "." + key);
    }
    std::optional<int64_t> opt_integer(const char* key) const
    {
        const json* v = get(key);
        if (!v) return std::nullopt;
        if (v->is_number_integer()) return v->get<int64_t>();
        if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(v->get<uint64_t>());
        // invalid never returns, so this path needs no return value.
        invalid(key, "a 64-bit integer");
    }
    int64_t integer(const char* key) const
    {
        auto v = opt_integer(key);
        if (!v) missing(key);
        return *v;
    }
    int32_t i32(const char* key) const
    {
        int64_t v = integer(key);
        // The value is first read as 64-bit, then range-checked: 3000000000 fails here, and so
        // does -3000000000.
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            invalid(key, "a 32-bit integer");
        return static_cast<int32_t>(v);
    }
    std::optional<uint64_t> opt_u64(const char* key) const
    {
        const json* v = get(key);
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<uint64_t>();
        // A non-negative value is accepted whether JSON stored it signed or unsigned; a negative
        // one is rejected.
        if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
        invalid(key, "an unsigned integer");
    }
    std::optional<bool> opt_bool(const char* key) const
    {
        const json* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) invalid(key, "a boolean");
        return v->get<bool>();
    }
    const std::string& where() const { return where_; }

private:
    const json& obj_;
    std::string where_;
};

// A slot's window length. A record written before lengths were kept has no such
// key: both its windows were reported at their usual lengths. Null or 0 means no window.
template <typename R>
std::optional<int64_t> window_seconds(const R& r, const char* key, int64_t usual)
{
    // Example for the primary slot: key absent gives kFiveHourWindowSeconds, key set to 0 or null
    // gives no window, and 18000 gives 18000. The TOML writer always writes the key (0 for none),
    // so a record it wrote never falls back to the usual length.
    if (!r.has(key)) return usual;
    std::optional<int64_t> v = r.opt_integer(key);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}

// One account from any document format; R is toml_io::Reader, toml_io::PlainReader or JsonReader.
template <typename R>
Account read_account(const R& r)
{
    // Fields are read in a fixed order and the first failure stops the read. id, email, auth_mode,
    // created_at, updated_at and last_used_at are required. tokens and quota are optional, but
    // once present their own required keys must be there too.
    Account a;
    a.id = r.str("id");
    a.email = r.str("email");
    std::string mode = r.str("auth_mode");
    if (mode == "oauth") a.auth_mode = AuthMode::OAuth;
    else if (mode == "api_key") a.auth_mode = AuthMode::ApiKey;
    else fail("unknown variant `{}`, expected `oauth` or `api_key` for `auth_mode` in {}", mode, r.where());
    a.alias = r.opt_str("alias");
    a.model = r.opt_str("model");
    a.reasoning_effort = r.opt_str("reasoning_effort");
    a.api_provider_name = r.opt_str("api_provider_name");
    a.plan_type = r.opt_str("plan_type");
    a.account_id = r.opt_str("account_id");
    a.organization_id = r.opt_str("organization_id");
    if (auto t = r.sub("tokens"))
        a.tokens = Tokens{t->str("id_token"), t->str("access_token"), t->opt_str("refresh_token")};
    a.openai_api_key = r.opt_str("openai_api_key");
    a.api_base_url = r.opt_str("api_base_url");
    if (auto q = r.sub("quota")) {
        Quota quota;
        // Both percentages must fit in 32 bits, and updated_at is required. The reset times and
        // windows may be absent.
        quota.primary_remaining_percent = q->i32("primary_remaining_percent");
        quota.primary_reset_time = q->opt_integer("primary_reset_time");
        quota.secondary_remaining_percent = q->i32("secondary_remaining_percent");
        quota.secondary_reset_time = q->opt_integer("secondary_reset_time");
        quota.updated_at = q->integer("updated_at");
        quota.primary_window_seconds = window_seconds(*q, "primary_window_seconds", kFiveHourWindowSeconds);
        quota.secondary_window_seconds = window_seconds(*q, "secondary_window_seconds", kWeekWindowSeconds);
        a.quota = quota;
    }
    a.fingerprint_id = r.opt_str("fingerprint_id");
    a.created_at = r.integer("created_at");
    a.updated_at = r.integer("updated_at");
    a.last_used_at = r.integer("last_used_at");
    // A record without requires_reauth reads as false; the TOML writer always writes it.
    a.requires_reauth = r.opt_bool("requires_reauth").value_or(false);
    a.refresh_rejected_at = r.opt_integer("refresh_rejected_at");
    return a;
}

}  // namespace

// ---- TOML ----------------------------------------------------------------

void write_account_toml(toml_io::Writer& w, const Account& a, std::string_view array_name)
{
    // array_table opens a new [[array_name]] section, and every key written after it belongs to
    // this account until the next header. The whole account must therefore be written before
    // anything else.
    w.array_table(array_name);
    w.str("id", a.id);
    w.str("email", a.email);
    w.str("auth_mode", auth_mode_text(a.auth_mode));
    w.opt_str("alias", a.alias);
    w.opt_str("model", a.model);
    w.opt_str("reasoning_effort", a.reasoning_effort);
    w.opt_str("api_provider_name", a.api_provider_name);
    w.opt_str("plan_type", a.plan_type);
    w.opt_str("account_id", a.account_id);
    w.opt_str("organization_id", a.organization_id);
    // Inline tables keep the declared key order in one [[...]] section.
    if (a.tokens) {
        // Inline table values are passed already rendered, so strings go through toml_io::quote
        // and numbers through std::to_string.
        std::vector<std::pair<std::string, std::string>> m{{"id_token", toml_io::quote(a.tokens->id_token)},
                                                           {"access_token", toml_io::quote(a.tokens->access_token)}};
        if (a.tokens->refresh_token) m.emplace_back("refresh_token", toml_io::quote(*a.tokens->refresh_token));
        w.inline_table("tokens", m);
    }
    w.opt_str("openai_api_key", a.openai_api_key);
    w.opt_str("api_base_url", a.api_base_url);
    if (a.quota) {
        const Quota& q = *a.quota;
        std::vector<std::pair<std::string, std::string>> m{
            {"primary_remaining_percent", std::to_string(q.primary_remaining_percent)}};
        // Optional reset times are left out of the inline table entirely rather than written as a
        // placeholder. The key order matches the order read_account reads them.
        if (q.primary_reset_time) m.emplace_back("primary_reset_time", std::to_string(*q.primary_reset_time));
        m.emplace_back("secondary_remaining_percent", std::to_string(q.secondary_remaining_percent));
        if (q.secondary_reset_time) m.emplace_back("secondary_reset_time", std::to_string(*q.secondary_reset_time));
        m.emplace_back("updated_at", std::to_string(q.updated_at));
        // Always written, 0 for a slot without a window: an absent key marks an older record.
        m.emplace_back("primary_window_seconds", std::to_string(q.primary_window_seconds.value_or(0)));
        m.emplace_back("secondary_window_seconds", std::to_string(q.secondary_window_seconds.value_or(0)));
        w.inline_table("quota", m);
    }
    w.opt_str("fingerprint_id", a.fingerprint_id);
    w.integer("created_at", a.created_at);
    w.integer("updated_at", a.updated_at);
    w.integer("last_used_at", a.last_used_at);
    // Always written, even when false, so the reader's default is never needed for records written
    // here.
    w.boolean("requires_reauth", a.requires_reauth);
    w.opt_integer("refresh_rejected_at", a.refresh_rejected_at);
}

namespace {

template <typename R>
std::vector<Account> read_accounts(const R& r, std::string_view key)
{
    std::vector<Account> out;
    // A missing array gives an empty vector. element yields a reader for the i-th table, so errors
    // can name the element.
    if (const auto* arr = r.opt_array(key)) {
        out.reserve(arr->size());
        for (size_t i = 0; i < arr->size(); ++i) out.push_back(read_account(r.element(*arr, key, i)));
    }
    return out;
}

template <typename R>
ServerConfig read_server_config(const R& r)
{
    ServerConfig c;
    if (const auto* arr = r.opt_array("users")) {
        for (size_t i = 0; i < arr->size(); ++i) {
            auto u = r.element(*arr, "users", i);
            c.users.push_back({u.str("username"), u.str("salt"), u.str("password_hash"), u.integer("created_at"),
                               u.opt_str("password_method").value_or("")});
        }
    }
    if (const auto* arr = r.opt_array("sessions")) {
        for (size_t i = 0; i < arr->size(); ++i) {
            auto s = r.element(*arr, "sessions", i);
            c.sessions.push_back({s.str("username"), s.str("token_hash"), s.integer("created_at")});
        }
    }
    return c;
}

template <typename R>
std::vector<Removal> read_removals(const R& r, std::string_view key)
{
    std::vector<Removal> removals;
    if (const auto* arr = r.opt_array(key)) {
        for (size_t i = 0; i < arr->size(); ++i) {
            auto e = r.element(*arr, key, i);
            removals.push_back({e.str("id"), e.integer("removed_at")});
        }
    }
    return removals;
}

}  // namespace

void write_removals_toml(toml_io::Writer& w, const std::vector<Removal>& removals, std::string_view key)
{
    // Each removal opens its own [[key]] section. An empty list writes nothing, so callers that
    // need the key present write an empty array themselves, as sync_state_to_toml does.
    for (const Removal& removal : removals) {
        w.array_table(key);
        w.str("id", removal.id);
        w.integer("removed_at", removal.removed_at);
    }
}

std::vector<Removal> read_removals_toml(const toml_io::Reader& r, std::string_view key)
{
    return read_removals(r, key);
}

std::vector<Removal> read_removals_toml(const toml_io::PlainReader& r, std::string_view key)
{
    return read_removals(r, key);
}

std::vector<Account> read_accounts_toml(const toml_io::Reader& r, std::string_view key)
{
    return read_accounts(r, key);
}

std::vector<Account> read_accounts_toml(const toml_io::PlainReader& r, std::string_view key)
{
    return read_accounts(r, key);
}

void write_server_config_toml(toml_io::Writer& w, const ServerConfig& c, std::string_view prefix)
{
    auto name = [&](std::string_view key) {
        // With prefix "server", the sections become [[server.users]] and [[server.sessions]],
        // nesting them under the [server] table. With no prefix they stay top-level.
        return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
    };
    // The plain keys `users = []` and `sessions = []` must come before any [[...]] header. In
    // TOML, a key written after an array-table header belongs to that element.
    if (!prefix.empty()) w.table(prefix);
    if (c.users.empty()) w.empty_array("users");
    if (c.sessions.empty()) w.empty_array("sessions");
    for (const ServerUser& u : c.users) {
        w.array_table(name("users"));
        w.str("username", u.username);
        w.str("salt", u.salt);
        // Absent for the old hashes, so files holding only those keep their bytes.
        if (!u.password_method.empty()) w.str("password_method", u.password_method);
        w.str("password_hash", u.password_hash);
        w.integer("created_at", u.created_at);
    }
    for (const ServerSession& s : c.sessions) {
        w.array_table(name("sessions"));
        w.str("username", s.username);
        w.str("token_hash", s.token_hash);
        w.integer("created_at", s.created_at);
    }
}

ServerConfig read_server_config_toml(const toml_io::Reader& r)
{
    return read_server_config(r);
}

ServerConfig read_server_config_toml(const toml_io::PlainReader& r)
{
    return read_server_config(r);
}

std::string server_config_to_toml(const ServerConfig& config)
{
    toml_io::Writer w;
    write_server_config_toml(w, config, "server");
    return w.take();
}

ServerConfig server_config_from_toml(std::string_view text)
{
    toml::table t = toml_io::parse(text);
    toml_io::Reader r(t, "document");
    const toml::table* server = r.opt_table("server");
    // A document without a [server] table gives an empty config rather than an error.
    return server ? read_server_config_toml(toml_io::Reader(*server, "server")) : ServerConfig{};
}

std::string sync_state_to_toml(const AccountSyncState& state)
{
    toml_io::Writer w;
    w.unsigned_integer("revision", state.revision);
    w.integer("updated_at", state.updated_at);
    if (state.accounts.empty()) w.empty_array("accounts");
    if (state.removals && state.removals->empty()) w.empty_array("removals");
    for (const Account& a : state.accounts) write_account_toml(w, a, "accounts");
    if (state.removals) write_removals_toml(w, *state.removals, "removals");
    return w.take();
}

AccountSyncState sync_state_from_toml(std::string_view text)
{
    toml::table t = toml_io::parse(text);
    toml_io::Reader r(t, "document");
    AccountSyncState s;
    // Missing revision and updated_at read as 0 instead of failing.
    s.revision = r.opt_u64("revision").value_or(0);
    s.updated_at = r.opt_integer("updated_at").value_or(0);
    s.accounts = read_accounts_toml(r, "accounts");
    if (r.has("removals")) s.removals = read_removals_toml(r, "removals");
    return s;
}

// ---- JSON ----------------------------------------------------------------

ojson quota_to_json(const Quota& q)
{
    // Missing windows become null. JsonReader sees the key as present with no value, so a null
    // reads back as "no window". A record with no window key at all would get the usual lengths
    // instead.
    return ojson{{"primary_remaining_percent", q.primary_remaining_percent},
                 {"primary_reset_time", json_or_null(q.primary_reset_time)},
                 {"secondary_remaining_percent", q.secondary_remaining_percent},
                 {"secondary_reset_time", json_or_null(q.secondary_reset_time)},
                 {"updated_at", q.updated_at},
                 {"primary_window_seconds", json_or_null(q.primary_window_seconds)},
                 {"secondary_window_seconds", json_or_null(q.secondary_window_seconds)}};
}

ojson account_to_json(const Account& a)
{
    // Missing tokens and quota are written as null. JsonReader::sub treats null as absent, so they
    // read back as nullopt.
    ojson tokens = nullptr;
    if (a.tokens)
        tokens = ojson{{"id_token", a.tokens->id_token},
                       {"access_token", a.tokens->access_token},
                       {"refresh_token", json_or_null(a.tokens->refresh_token)}};
    ojson quota = a.quota ? quota_to_json(*a.quota) : ojson(nullptr);
    return ojson{
        {"id", a.id},
        {"email", a.email},
        {"auth_mode", auth_mode_text(a.auth_mode)},
        {"alias", json_or_null(a.alias)},
        {"model", json_or_null(a.model)},
        {"reasoning_effort", json_or_null(a.reasoning_effort)},
        {"api_provider_name", json_or_null(a.api_provider_name)},
        {"plan_type", json_or_null(a.plan_type)},
        {"account_id", json_or_null(a.account_id)},
        {"organization_id", json_or_null(a.organization_id)},
        {"tokens", tokens},
        {"openai_api_key", json_or_null(a.openai_api_key)},
        {"api_base_url", json_or_null(a.api_base_url)},
        {"quota", quota},
        {"fingerprint_id", json_or_null(a.fingerprint_id)},
        {"created_at", a.created_at},
        {"updated_at", a.updated_at},
        {"last_used_at", a.last_used_at},
        {"requires_reauth", a.requires_reauth},
    };
}

ojson home_to_json(const Home& h)
{
    return ojson{{"name", h.name}, {"path", h.path}, {"bound_account_id", json_or_null(h.bound_account_id)}};
}

ojson sync_state_to_json(const AccountSyncState& s)
{
    // accounts is always an array. removals is null when the state has no list, and
    // sync_state_from_json then leaves it nullopt.
    ojson accounts = ojson::array();
    for (const Account& a : s.accounts) accounts.push_back(account_to_json(a));
    ojson removals = nullptr;
    if (s.removals) {
        removals = ojson::array();
        for (const Removal& r : *s.removals) removals.push_back(ojson{{"id", r.id}, {"removed_at", r.removed_at}});
    }
    return ojson{
        {"revision", s.revision}, {"updated_at", s.updated_at}, {"accounts", accounts}, {"removals", removals}};
}

Account account_from_json(const nlohmann::json& value)
{
    return read_account(JsonReader(value, "account"));
}

AccountSyncState sync_state_from_json(const nlohmann::json& value)
{
    JsonReader r(value, "state");
    AccountSyncState s;
    s.revision = r.opt_u64("revision").value_or(0);
    s.updated_at = r.opt_integer("updated_at").value_or(0);
    if (const json* arr = r.get("accounts")) {
        // A present, non-null accounts value that is not an array is rejected. Each element is
        // read with its own path, such as "accounts[3]", for error messages.
        if (!arr->is_array()) r.invalid("accounts", "an array");
        for (size_t i = 0; i < arr->size(); ++i)
            s.accounts.push_back(read_account(JsonReader((*arr)[i], fmt::format("accounts[{}]", i))));
    }
    if (const json* arr = r.get("removals")) {
        if (!arr->is_array()) r.invalid("removals", "an array");
        // The list is engaged before the loop, so an empty JSON array still gives an empty list
        // rather than nullopt.
        s.removals.emplace();
        for (size_t i = 0; i < arr->size(); ++i) {
            JsonReader e((*arr)[i], fmt::format("removals[{}]", i));
            s.removals->push_back({e.str("id"), e.integer("removed_at")});
        }
    }
    return s;
}

}  // namespace ovik
