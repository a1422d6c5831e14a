/*
 * Reads and writes the JSON manifest of each trash folder and lists the sessions the trash holds.
 * parse_manifest runs text through parse_strict and then manifest_from_json. parse_strict rejects
 * a key named twice in one object and rethrows library errors as Error. manifest_from_json checks
 * each field's type while filling a TrashManifest. trashed_session_titles reads each folder's
 * manifest through parse_manifest.
 */
#include "session/trash_manifest.hpp"

#include "platform/files.hpp"
#include "util/error.hpp"

#include <limits>
#include <set>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

// Parses JSON, refusing an object that names a key twice.
ojson parse_strict(std::string_view text)
{
    // One set of seen keys per object still open, innermost last; only the innermost set is
    // checked, so the same key in a nested or sibling object is allowed.
    std::vector<std::set<std::string>> open_objects;
    ojson::parser_callback_t check = [&](int, ojson::parse_event_t event, ojson& parsed) {
        switch (event) {
        case ojson::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case ojson::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second)
                fail("duplicate field `{}`", parsed.get<std::string>());
            break;
        case ojson::parse_event_t::object_end:
            // Once an object closes, its keys stop counting against the object that encloses it.
            open_objects.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return ojson::parse(text.begin(), text.end(), check);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

TrashManifest manifest_from_json(const ojson& doc)
{
    if (!doc.is_object()) fail("invalid type: expected a manifest object");
    TrashManifest m;
    const ojson& version = required_member(doc, "version");
    // A negative or fractional version fails is_number_unsigned and 4294967296 fails the bound, so
    // the cast below cannot truncate.
    if (!version.is_number_unsigned() || version.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        fail("invalid type for `version`: expected an unsigned 32-bit integer");
    m.version = static_cast<uint32_t>(version.get<uint64_t>());
    m.deleted_at = required_string_member(doc, "deleted_at");
    m.home_name = required_string_member(doc, "home_name");
    m.home_path = required_string_member(doc, "home_path");
    m.session_id = required_string_member(doc, "session_id");
    m.original_rollout_path = required_string_member(doc, "original_rollout_path");
    // An absent key and an explicit null both leave rollout_backup_file empty; any other
    // non-string fails.
    if (auto it = doc.find("rollout_backup_file"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) fail("invalid type for `rollout_backup_file`: expected a string");
        m.rollout_backup_file = it->get<std::string>();
    }
    const ojson& entries = required_member(doc, "session_index_entries");
    if (!entries.is_array()) fail("invalid type for `session_index_entries`: expected a list");
    // One non-string element fails the whole manifest rather than being skipped.
    for (const auto& e : entries) {
        if (!e.is_string()) fail("invalid type for `session_index_entries`: expected strings");
        m.session_index_entries.push_back(e.get<std::string>());
    }
    m.thread = thread_from_json(required_member(doc, "thread"));
    return m;
}

}  // namespace

fs::path trash_dir(const fs::path& home)
{
    return home / "ovik-trash";
}

ojson manifest_to_json(const TrashManifest& m)
{
    ojson out = ojson::object();
    out["version"] = m.version;
    out["deleted_at"] = m.deleted_at;
    out["home_name"] = m.home_name;
    out["home_path"] = m.home_path;
    out["session_id"] = m.session_id;
    out["original_rollout_path"] = m.original_rollout_path;
    out["rollout_backup_file"] = json_or_null(m.rollout_backup_file);
    out["session_index_entries"] = m.session_index_entries;
    out["thread"] = thread_to_json(m.thread);
    return out;
}

TrashManifest parse_manifest(std::string_view text)
{
    // Any failure while parsing or checking is wrapped in the fixed context message over its own
    // reason.
    return with_context("解析 manifest 失败", [&] { return manifest_from_json(parse_strict(text)); });
}

std::vector<SessionTitle> trashed_session_titles(const fs::path& home)
{
    std::vector<SessionTitle> out;
    std::error_code ec;
    // The error_code overloads do not throw. A missing trash folder sets ec and gives an empty
    // list. An error while advancing ends the loop with the titles gathered so far.
    for (fs::directory_iterator it(trash_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
        try {
            TrashManifest m = parse_manifest(platform::read_whole_file(it->path() / "manifest.json"));
            // A session without a title is listed with an empty one.
            out.push_back({m.session_id, m.thread.title.value_or("")});
        } catch (const std::exception&) {
            // an entry whose manifest cannot be read is not offered
        }
    }
    return out;
}

}  // namespace ovik::session
