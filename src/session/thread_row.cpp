/*
 * Converts a thread row between its typed struct, a fixed list of its 27 columns, and a JSON
 * object. The `columns` array pairs each column name with a pointer to the member that holds it.
 * `core_value`, `thread_to_json` and `thread_from_json` therefore walk one list instead of naming
 * each field. Columns outside the 27 travel as name/value pairs in `extra`, converted by
 * `value_to_json` and `value_from_json`. Blobs are written as a one-key "base64url" object so that
 * they read back as blobs.
 */
#include "session/thread_row.hpp"

#include "util/crypto.hpp"
#include "util/error.hpp"

#include <limits>

namespace ovik::session {

namespace {

using R = ThreadRowData;

// Each helper sets only the member pointer that its kind uses and leaves the others nullptr;
// `core_value` reads only the pointer that the kind selects.
constexpr CoreColumn req(const char* name, std::string R::*m)
{
    return {name, ColumnKind::RequiredText, m};
}
constexpr CoreColumn txt(const char* name, std::optional<std::string> R::*m)
{
    return {name, ColumnKind::Text, nullptr, m};
}
constexpr CoreColumn num(const char* name, std::optional<int64_t> R::*m)
{
    return {name, ColumnKind::Integer, nullptr, nullptr, m};
}

// This order is the order `thread_to_json` writes keys in and the index `core_column_index`
// returns; the count must match the array size in the header.
const std::array<CoreColumn, 27> columns{{
    req("id", &R::id),
    req("rollout_path", &R::rollout_path),
    num("created_at", &R::created_at),
    num("updated_at", &R::updated_at),
    txt("source", &R::source),
    txt("model_provider", &R::model_provider),
    txt("cwd", &R::cwd),
    txt("title", &R::title),
    txt("sandbox_policy", &R::sandbox_policy),
    txt("approval_mode", &R::approval_mode),
    num("tokens_used", &R::tokens_used),
    num("has_user_event", &R::has_user_event),
    num("archived", &R::archived),
    num("archived_at", &R::archived_at),
    txt("git_sha", &R::git_sha),
    txt("git_branch", &R::git_branch),
    txt("git_origin_url", &R::git_origin_url),
    txt("cli_version", &R::cli_version),
    txt("first_user_message", &R::first_user_message),
    txt("agent_nickname", &R::agent_nickname),
    txt("agent_role", &R::agent_role),
    txt("memory_mode", &R::memory_mode),
    txt("model", &R::model),
    txt("reasoning_effort", &R::reasoning_effort),
    txt("agent_path", &R::agent_path),
    num("created_at_ms", &R::created_at_ms),
    num("updated_at_ms", &R::updated_at_ms),
}};

// NULL becomes JSON null, and numbers and text map directly; a blob becomes {"base64url": ...}
// because JSON has no byte type.
ojson value_to_json(const SqlValue& v)
{
    struct Visitor {
        ojson operator()(std::monostate) const { return nullptr; }
        ojson operator()(int64_t i) const { return i; }
        ojson operator()(double d) const { return d; }
        ojson operator()(const std::string& s) const { return s; }
        ojson operator()(const Blob& b) const { return ojson{{"base64url", crypto::base64url_encode(b.bytes)}}; }
    };
    return std::visit(Visitor{}, v);
}

// A JSON value as a column value; nothing for arrays and other objects,
// which no column can hold.
std::optional<SqlValue> value_from_json(const ojson& v)
{
    switch (v.type()) {
    case ojson::value_t::null:
        return std::monostate{};
    case ojson::value_t::boolean:
        // A boolean is stored as SQLite does, so true reads in as integer 1 and is written back as
        // 1, not true.
        return int64_t{v.get<bool>() ? 1 : 0};
    case ojson::value_t::number_integer:
        return v.get<int64_t>();
    case ojson::value_t::number_unsigned:
        // Unsigned values up to INT64_MAX stay integers; a larger one, such as 2^63, becomes a
        // double and loses exactness.
        if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(v.get<uint64_t>());
        return static_cast<double>(v.get<uint64_t>());
    case ojson::value_t::number_float:
        return v.get<double>();
    case ojson::value_t::string:
        return v.get<std::string>();
    case ojson::value_t::object:
        // Only an object with exactly one string key "base64url" that decodes is a blob. Any other
        // object, or a failed decode, yields nullopt, and `thread_from_json` then drops the key.
        if (v.size() == 1 && v.contains("base64url") && v["base64url"].is_string()) {
            if (auto bytes = crypto::base64url_decode(v["base64url"].get<std::string>())) return Blob{*bytes};
        }
        break;
    default:
        break;
    }
    return std::nullopt;
}

}  // namespace

const std::array<CoreColumn, 27>& core_columns()
{
    return columns;
}

std::optional<size_t> core_column_index(std::string_view name)
{
    // A linear scan over the 27 names, in table order.
    for (size_t i = 0; i < columns.size(); ++i)
        if (name == columns[i].name) return i;
    return std::nullopt;
}

SqlValue core_value(const ThreadRowData& row, const CoreColumn& c)
{
    // The return after the switch covers a kind value outside the enum.
    switch (c.kind) {
    case ColumnKind::RequiredText:
        return row.*c.required_text;
    case ColumnKind::Text:
        if (const auto& v = row.*c.text) return *v;
        return std::monostate{};
    case ColumnKind::Integer:
        if (const auto& v = row.*c.integer) return *v;
        return std::monostate{};
    }
    return std::monostate{};
}

std::string preview_for(const ThreadRowData& row)
{
    // An empty first message counts as none, so the title is used; with neither, the preview is
    // "".
    if (row.first_user_message && !row.first_user_message->empty()) return *row.first_user_message;
    return row.title.value_or("");
}

const SqlValue* ThreadRowData::extra_value(std::string_view name) const
{
    // The returned pointer points into `extra`, so a later `set_extra` that appends may invalidate
    // it.
    for (const auto& c : extra)
        if (c.name == name) return &c.value;
    return nullptr;
}

void ThreadRowData::set_extra(std::string_view name, SqlValue value)
{
    // A known name keeps its place; a new name goes at the end, so columns stay in first-seen
    // order.
    for (auto& c : extra) {
        if (c.name == name) {
            c.value = std::move(value);
            return;
        }
    }
    extra.push_back({std::string(name), std::move(value)});
}

ojson thread_to_json(const ThreadRowData& row)
{
    ojson out = ojson::object();
    // Every core key is written, with null for an absent value, and extra columns follow in their
    // stored order.
    for (const auto& c : columns) out[c.name] = value_to_json(core_value(row, c));
    for (const auto& e : row.extra) out[e.name] = value_to_json(e.value);
    return out;
}

ThreadRowData thread_from_json(const ojson& value)
{
    // A non-object input fails before any field is read.
    if (!value.is_object()) fail("thread: expected an object");
    ThreadRowData row;
    for (const auto& c : columns) {
        auto it = value.find(c.name);
        // Null and missing are treated alike, so the nulls that `thread_to_json` writes read back
        // as empty optionals; for `id` and `rollout_path`, a null fails as missing.
        bool absent = it == value.end() || it->is_null();
        switch (c.kind) {
        case ColumnKind::RequiredText:
            if (absent) fail("thread: missing field `{}`", c.name);
            if (!it->is_string()) fail("thread.{}: expected a string", c.name);
            row.*c.required_text = it->get<std::string>();
            break;
        case ColumnKind::Text:
            if (absent) break;
            if (!it->is_string()) fail("thread.{}: expected a string", c.name);
            row.*c.text = it->get<std::string>();
            break;
        case ColumnKind::Integer:
            if (absent) break;
            // An integer must be a JSON integer: a float such as 1.0 fails, and an unsigned value
            // above INT64_MAX is rejected instead of wrapping.
            if (!it->is_number_integer() ||
                (it->is_number_unsigned() &&
                 it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
                fail("thread.{}: expected a 64-bit integer", c.name);
            row.*c.integer = it->get<int64_t>();
            break;
        }
    }
    // In the second pass every non-core key becomes an extra column, in the object's iteration
    // order; values that no column can hold are skipped without error.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (core_column_index(it.key())) continue;
        if (auto v = value_from_json(it.value())) row.extra.push_back({it.key(), std::move(*v)});
    }
    return row;
}

}  // namespace ovik::session
