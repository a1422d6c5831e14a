/*
 * Walks a Codex home's `sessions` and `archived_sessions` trees and reads rollout files through
 * LineReader for three jobs: each file's session metadata, whole-file byte, line and token
 * figures, and the first user message. Reading metadata stops at the first of a file's first 25
 * lines that parse_session_meta_line accepts, so a long rollout is not read through. The other two
 * readers skip lines by cheap substring checks, then parse the rest with nlohmann::json in
 * non-throwing mode, so a malformed line is passed over rather than failing the file. An Error
 * raised while reading gets the file's path as context through rollout_read_error.
 */
#include "session/rollout.hpp"

#include "session/home_paths.hpp"
#include "session/rollout_files.hpp"
#include "session/rollout_reader.hpp"
#include "session/meta_line.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace fs = std::filesystem;
using nlohmann::json;

namespace ovik::session {

namespace {

// Counts lines read, not lines tried as metadata. After 25 lines with no metadata line, the file
// counts as having none, even if one comes later.
constexpr size_t meta_line_limit = 25;

Error rollout_read_error(Error cause, const fs::path& file)
{
    return cause.context(fmt::format("读取 rollout 失败: {}", path_to_string(file)));
}

Error invalid_utf8()
{
    return Error("stream did not contain valid UTF-8");
}

// Converts the file clock to system time before counting milliseconds, because file_clock's epoch
// need not be the Unix epoch. A time before the epoch gives nothing rather than a negative value.
// A failed stat throws instead of leaving the field empty.
std::optional<int64_t> modified_millis(const fs::path& file)
{
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (ec) {
        throw os_error(ec.value()).context(fmt::format("读取 rollout 元数据失败: {}", path_to_string(file)));
    }
    auto sys = std::chrono::file_clock::to_sys(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    if (ms < 0) return std::nullopt;
    return ms;
}

// The metadata of one rollout file, or nothing when none of its first 25
// lines is a session-metadata line.
std::optional<RolloutMeta> read_rollout_meta(const fs::path& home, const fs::path& file)
{
    std::optional<SessionMetaFields> fields;
    try {
        LineReader reader(file);
        // Ends at the limit, at the end of the file, or as soon as one line parses. The reader is
        // dropped right after the metadata line, so nothing beyond it is decompressed.
        for (size_t n = 0; n < meta_line_limit && !fields; ++n) {
            auto line = reader.next();
            if (!line) break;
            // Invalid UTF-8 in any line up to the metadata line fails the whole file.
            // read_first_user_message only skips such a line.
            if (!text::is_valid_utf8(*line)) throw invalid_utf8();
            fields = parse_session_meta_line(*line);
        }
    } catch (Error& e) {
        // Only Error is caught here. The stat in modified_millis runs after this block, so its
        // failure keeps its own metadata-read context.
        throw rollout_read_error(e, file);
    }
    if (!fields) return std::nullopt;

    RolloutMeta meta;
    meta.modified_ms = modified_millis(file);
    meta.id = std::move(fields->id);
    meta.rollout_path = relative_path(home, file);
    meta.file = file;
    // timestamp_ms stays empty when the line had no timestamp.
    if (fields->timestamp) meta.timestamp_ms = clock::parse_rfc3339_ms(*fields->timestamp);
    meta.cwd = std::move(fields->cwd);
    meta.model_provider = std::move(fields->model_provider);
    meta.source = std::move(fields->source);
    meta.cli_version = std::move(fields->cli_version);
    return meta;
}

// Recurses depth-first into each subdirectory as it is met. Entry order within a folder is
// directory_iterator's, which is unspecified, so when two files share an id, which one
// scan_rollouts keeps depends on that order. Between folders, `sessions` is always walked before
// `archived_sessions`. A failure to read an entry's type (type_ec) is ignored: the entry is
// treated as not a directory and then judged by its name.
void scan_rollout_dir(const fs::path& home, const fs::path& dir, const std::function<void(RolloutMeta&&)>& visit)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("读取目录失败: {}", path_to_string(dir)));
    // increment(ec) reports failure through ec instead of throwing. The check at the top of the
    // body catches it when the loop goes on. The check after the loop catches it when the failed
    // increment ends the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw os_error(ec.value());
        const fs::path& path = it->path();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            scan_rollout_dir(home, path, visit);
        } else if (is_rollout_file_name(path)) {
            if (auto meta = read_rollout_meta(home, path)) visit(std::move(*meta));
        }
    }
    if (ec) throw os_error(ec.value());
}

// nlohmann::json stores non-negative integers as unsigned. A value above INT64_MAX gives nothing
// instead of wrapping to a negative number. A float such as 12.0 also gives nothing, because
// is_number_integer is false for it.
std::optional<int64_t> int64_member(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
}

}  // namespace

// A missing folder is skipped. file_exists also counts a place it cannot read as missing.
void for_each_rollout(const fs::path& home, const std::function<void(RolloutMeta&&)>& visit)
{
    for (const char* folder : {"sessions", "archived_sessions"}) {
        fs::path dir = home / folder;
        if (!file_exists(dir)) continue;
        scan_rollout_dir(home, dir, visit);
    }
}

std::map<std::string, RolloutMeta> scan_rollouts(const fs::path& home)
{
    std::map<std::string, RolloutMeta> out;
    for_each_rollout(home, [&](RolloutMeta&& meta) {
        // The id is copied before meta is moved, because the order in which arguments are
        // evaluated is not fixed. try_emplace leaves the map unchanged for an id already present,
        // so the first file visited for an id wins.
        std::string id = meta.id;
        out.try_emplace(std::move(id), std::move(meta));
    });
    return out;
}

// An array is searched element by element. An object is checked for its own "total_token_usage"
// key first, then each member value in nlohmann::json's order, which is key byte order. Once the
// key is found the search stops, even when its value is not an object; all three figures are then
// empty. Example: {"a":{"total_token_usage":{"total_tokens":5}}} gives total 5, with input and
// output empty.
std::optional<TokenUsage> find_token_usage(const json& value)
{
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto found = find_token_usage(element)) return found;
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    auto usage = value.find("total_token_usage");
    if (usage != value.end()) {
        TokenUsage figures;
        if (usage->is_object()) {
            figures.total = int64_member(*usage, "total_tokens");
            figures.input = int64_member(*usage, "input_tokens");
            figures.output = int64_member(*usage, "output_tokens");
        }
        return figures;
    }
    // The object's members are kept sorted by key bytes.
    for (const auto& member : value)
        if (auto found = find_token_usage(member)) return found;
    return std::nullopt;
}

// Every line counts toward `lines`, including lines with no figures and malformed lines. `tokens`
// is replaced by each later line that holds figures, so the last such line wins.
RolloutFigures read_rollout_figures(const fs::path& file)
{
    RolloutFigures figures;
    std::error_code ec;
    // The size on disk is not the figure (a compressed file's is smaller),
    // but failing to read it says the file cannot be read at all.
    [[maybe_unused]] auto on_disk = fs::file_size(file, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("读取 rollout 元数据失败: {}", path_to_string(file)));
    try {
        LineReader reader(file);
        while (auto line = reader.next()) {
            ++figures.lines;
            // Checked before the substring filter, so invalid UTF-8 anywhere fails the file, not
            // only on lines that would be parsed.
            if (!text::is_valid_utf8(*line)) throw invalid_utf8();
            // Without the key's text or an escape that could spell it, a
            // line holds no token figures; most lines are skipped unparsed.
            if (line->find("total_token_usage") == std::string_view::npos &&
                line->find("\\u") == std::string_view::npos)
                continue;
            // With no callback and exceptions off, a malformed line becomes a discarded value
            // rather than an exception, so it is skipped without failing the file.
            json value = json::parse(line->begin(), line->end(), nullptr, false);
            if (value.is_discarded()) continue;
            // A line without figures leaves the earlier result in place.
            if (auto found = find_token_usage(value)) figures.tokens = found;
        }
        // The loop ended because next() gave nothing, so this covers the whole decompressed text.
        figures.bytes = reader.bytes_read();
    } catch (Error& e) {
        throw rollout_read_error(e, file);
    }
    return figures;
}

namespace {

// A string member's text; empty when missing or not a string.
std::string text_member(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of the content items of the given type, joined.
std::string joined_text(const json& content, const char* type)
{
    // Texts are joined with no separator. Items that are not objects, are of another type, or lack
    // a string "text" are skipped. Example:
    // [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] with type "text"
    // gives "ab".
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& item : content) {
        if (!item.is_object() || text_member(item, "type") != type) continue;
        auto text = item.find("text");
        if (text != item.end() && text->is_string()) out += text->get<std::string>();
    }
    return out;
}

// A model-input message of the user's own typing: Codex marks the context it
// adds itself (environment, instructions) with another provenance.
bool typed_by_user(const json& payload)
{
    // Every content item's metadata must carry provenance type "user". A missing or empty list, or
    // one item of another provenance, makes the message count as not typed by the user.
    auto meta = payload.find("internal_chat_message_metadata_passthrough");
    if (meta == payload.end() || !meta->is_object()) return false;
    auto items = meta->find("content_item_metadata");
    if (items == meta->end() || !items->is_array() || items->empty()) return false;
    for (const auto& item : *items) {
        if (!item.is_object()) return false;
        auto provenance = item.find("provenance");
        if (provenance == item.end() || !provenance->is_object() || text_member(*provenance, "type") != "user")
            return false;
    }
    return true;
}

// The user message a rollout line records, in any of the forms Codex writes.
std::optional<std::string> user_message_of(const json& line)
{
    // The line's "type" and the payload's "type" together pick one of three forms. The
    // item_completed and response_item forms give an empty string when content is missing; the
    // caller treats empty as no message and keeps reading.
    if (!line.is_object()) return std::nullopt;
    auto payload_it = line.find("payload");
    if (payload_it == line.end() || !payload_it->is_object()) return std::nullopt;
    const json& payload = *payload_it;
    std::string type = text_member(line, "type");
    std::string kind = text_member(payload, "type");
    if (type == "event_msg" && kind == "user_message") {
        auto message = payload.find("message");
        if (message != payload.end() && message->is_string()) return message->get<std::string>();
    } else if (type == "event_msg" && kind == "item_completed") {
        auto item = payload.find("item");
        if (item != payload.end() && item->is_object() && text_member(*item, "type") == "UserMessage") {
            auto content = item->find("content");
            return content != item->end() ? joined_text(*content, "text") : std::string();
        }
    } else if (type == "response_item" && kind == "message" && text_member(payload, "role") == "user" &&
               typed_by_user(payload)) {
        auto content = payload.find("content");
        return content != payload.end() ? joined_text(*content, "input_text") : std::string();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_first_user_message(const fs::path& file)
{
    try {
        LineReader reader(file);
        while (auto line = reader.next()) {
            // Most lines cannot hold a user message; they are skipped unparsed.
            if (line->find("user_message") == std::string_view::npos &&
                line->find("UserMessage") == std::string_view::npos && line->find("\"user\"") == std::string_view::npos)
                continue;
            // Invalid UTF-8 is skipped here, not thrown, so one damaged line does not stop the
            // search for a later message.
            if (!text::is_valid_utf8(*line)) continue;
            json value = json::parse(line->begin(), line->end(), nullptr, false);
            if (value.is_discarded()) continue;
            auto message = user_message_of(value);
            // An empty message does not end the search.
            if (message && !message->empty()) return message;
        }
    } catch (Error& e) {
        throw rollout_read_error(e, file);
    }
    return std::nullopt;
}

}  // namespace ovik::session
