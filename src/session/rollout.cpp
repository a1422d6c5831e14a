#include "session/rollout.hpp"

#include "platform/files.hpp"
#include "session/helpers.hpp"
#include "session/meta_line.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace fs = std::filesystem;
using nlohmann::json;

namespace ovik::session {

namespace {

constexpr size_t meta_line_limit = 25;
constexpr size_t read_chunk = 64 * 1024;

Error rollout_read_error(Error cause, const fs::path& file)
{
    return cause.context(fmt::format("读取 rollout 失败: {}", path_to_string(file)));
}

Error invalid_utf8()
{
    return Error("stream did not contain valid UTF-8");
}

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
        for (size_t n = 0; n < meta_line_limit && !fields; ++n) {
            auto line = reader.next();
            if (!line) break;
            if (!is_valid_utf8(*line)) throw invalid_utf8();
            fields = parse_session_meta_line(*line);
        }
    } catch (Error& e) {
        throw rollout_read_error(e, file);
    }
    if (!fields) return std::nullopt;

    RolloutMeta meta;
    meta.modified_ms = modified_millis(file);
    meta.id = std::move(fields->id);
    meta.rollout_path = relative_path(home, file);
    meta.file = file;
    if (fields->timestamp) meta.timestamp_ms = clock::parse_rfc3339_ms(*fields->timestamp);
    meta.cwd = std::move(fields->cwd);
    meta.model_provider = std::move(fields->model_provider);
    meta.source = std::move(fields->source);
    meta.cli_version = std::move(fields->cli_version);
    return meta;
}

void scan_rollout_dir(const fs::path& home, const fs::path& dir, std::map<std::string, RolloutMeta>& out)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("读取目录失败: {}", path_to_string(dir)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw os_error(ec.value());
        const fs::path& path = it->path();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            scan_rollout_dir(home, path, out);
        } else if (path.extension() == ".jsonl") {
            if (auto meta = read_rollout_meta(home, path)) {
                std::string id = meta->id;
                out.try_emplace(std::move(id), std::move(*meta));
            }
        }
    }
    if (ec) throw os_error(ec.value());
}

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

LineReader::LineReader(const fs::path& file)
{
    file_ = platform::open_regular_file(file);
}

LineReader::~LineReader()
{
    if (file_) std::fclose(file_);
}

bool LineReader::fill()
{
    if (eof_) return false;
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    size_t old = buffer_.size();
    buffer_.resize(old + read_chunk);
    size_t n = std::fread(buffer_.data() + old, 1, read_chunk, file_);
    buffer_.resize(old + n);
    if (n < read_chunk) {
        if (std::ferror(file_)) throw last_os_error();
        eof_ = true;
    }
    return n > 0;
}

std::optional<std::string_view> LineReader::next()
{
    size_t scanned = 0;  // bytes after pos_ already known to hold no "\n"
    for (;;) {
        size_t nl = buffer_.find('\n', pos_ + scanned);
        if (nl != std::string::npos) {
            std::string_view line(buffer_.data() + pos_, nl - pos_);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos_ = nl + 1;
            return line;
        }
        scanned = buffer_.size() - pos_;
        if (!fill()) {
            if (pos_ >= buffer_.size()) return std::nullopt;
            std::string_view line(buffer_.data() + pos_, buffer_.size() - pos_);
            pos_ = buffer_.size();
            return line;
        }
    }
}

std::map<std::string, RolloutMeta> scan_rollouts(const fs::path& home)
{
    std::map<std::string, RolloutMeta> out;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        fs::path dir = home / folder;
        if (!file_exists(dir)) continue;
        scan_rollout_dir(home, dir, out);
    }
    return out;
}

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

RolloutFigures read_rollout_figures(const fs::path& file)
{
    RolloutFigures figures;
    std::error_code ec;
    figures.bytes = fs::file_size(file, ec);
    if (ec) throw os_error(ec.value()).context(fmt::format("读取 rollout 元数据失败: {}", path_to_string(file)));
    try {
        LineReader reader(file);
        while (auto line = reader.next()) {
            ++figures.lines;
            if (!is_valid_utf8(*line)) throw invalid_utf8();
            // Without the key's text or an escape that could spell it, a
            // line holds no token figures; most lines are skipped unparsed.
            if (line->find("total_token_usage") == std::string_view::npos &&
                line->find("\\u") == std::string_view::npos)
                continue;
            json value = json::parse(line->begin(), line->end(), nullptr, false);
            if (value.is_discarded()) continue;
            if (auto found = find_token_usage(value)) figures.tokens = found;
        }
    } catch (Error& e) {
        throw rollout_read_error(e, file);
    }
    return figures;
}

}  // namespace ovik::session
