#include "codex/config_edit.hpp"

#include "store/toml_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ovik::codex {

bool is_managed_id(std::string_view key)
{
    return key.substr(0, kManagedPrefix.size()) == kManagedPrefix;
}

namespace {

constexpr std::array<std::string_view, 3> kRootKeys = {"model", "model_reasoning_effort", "model_provider"};
// The layout of a managed entry written anew.
constexpr std::array<std::string_view, 4> kEntryOrder = {"name", "base_url", "wire_api", "requires_openai_auth"};

// Thrown inside the editor when the document's shape leaves no place for an edit.
struct CannotPlace {};

bool fits_literal(std::string_view s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// A new value in TOML syntax; `old` is the text it replaces, whose quoting a
// string keeps when it can.
std::string format_value(const toml::node& value, std::string_view old = {})
{
    if (auto s = value.value_exact<std::string>()) {
        bool literal = old.size() >= 2 && old[0] == '\'' && old.substr(0, 3) != "'''";
        if (literal && fits_literal(*s)) return "'" + *s + "'";
        return toml_io::quote_basic(*s);
    }
    if (auto b = value.value_exact<bool>()) return *b ? "true" : "false";
    throw CannotPlace{};
}

bool is_header_array(const toml::node& node)
{
    const toml::array* array = node.as_array();
    return array && !array->empty() && array->front().is_table() && !array->front().as_table()->is_inline();
}

// A value written on a key line: anything but a table or array of tables
// that headers or dotted keys built.
bool is_key_value(const toml::node& node)
{
    if (const toml::table* t = node.as_table()) return t->is_inline();
    return !is_header_array(node);
}

class Editor {
public:
    explicit Editor(std::string_view body) : body_(body)
    {
        size_t nl = body_.find('\n');
        eol_ = nl != std::string::npos && nl > 0 && body_[nl - 1] == '\r' ? "\r\n" : "\n";
        // A last line without a line end gets one while editing and loses it again
        // at the end, so lines come and go there like anywhere else.
        added_eol_ = !body_.empty() && body_.back() != '\n';
        if (added_eol_) body_ += eol_;
        line_starts_.push_back(0);
        for (size_t i = 0; i < body_.size(); ++i)
            if (body_[i] == '\n') line_starts_.push_back(i + 1);
    }

    // Byte offset of a parser position (line and column count code points from 1).
    size_t offset(const toml::source_position& p) const
    {
        if (p.line == 0 || p.line > line_starts_.size() || p.column == 0) throw CannotPlace{};
        size_t at = line_starts_[p.line - 1];
        for (toml::source_index col = 1; col < p.column; ++col) {
            if (at >= body_.size()) throw CannotPlace{};
            ++at;
            while (at < body_.size() && (static_cast<unsigned char>(body_[at]) & 0xC0) == 0x80) ++at;
        }
        return at;
    }

    size_t line_start(size_t at) const
    {
        if (at == 0) return 0;
        size_t nl = body_.rfind('\n', at - 1);
        return nl == std::string::npos ? 0 : nl + 1;
    }

    // Just past the line end of the line holding `at`, or the end of the text.
    size_t line_end(size_t at) const
    {
        size_t nl = body_.find('\n', at);
        return nl == std::string::npos ? body_.size() : nl + 1;
    }

    char at(size_t i) const { return i < body_.size() ? body_[i] : '\0'; }
    size_t size() const { return body_.size(); }

    // The line from its start up to `at` holds nothing but blanks.
    void require_line_start(size_t at) const
    {
        for (size_t i = line_start(at); i < at; ++i)
            if (body_[i] != ' ' && body_[i] != '\t') throw CannotPlace{};
    }

    void replace(const toml::node& old_value, const toml::node& new_value)
    {
        size_t begin = offset(old_value.source().begin);
        size_t end = offset(old_value.source().end);
        if (end < begin) throw CannotPlace{};
        edits_.push_back({begin, end, format_value(new_value, body_.substr(begin, end - begin))});
    }

    // The key line(s) of `key = value`, trailing comment included.
    void remove_key_value(const toml::key& key, const toml::node& value)
    {
        if (!is_key_value(value)) throw CannotPlace{};
        size_t begin = offset(key.source().begin);
        require_line_start(begin);
        removals_.push_back({line_start(begin), line_end(offset(value.source().end)), false});
    }

    // A table written as "[header]" and key lines: those lines go, nothing between them.
    void remove_table(const toml::node& node)
    {
        const toml::table* table = node.as_table();
        if (!table || !is_header_table(*table)) throw CannotPlace{};
        size_t header = offset(table->source().begin);
        removals_.push_back({line_start(header), line_end(header), true});
        for (const auto& [key, value] : *table) remove_key_value(key, value);
    }

    // Lines inserted at a line boundary (`at` is the start of a line or the end of the text).
    void insert_lines(size_t at, std::vector<std::string> lines, bool blank_before = false)
    {
        if (lines.empty()) return;
        if (at == body_.size()) {
            tail_.push_back({std::move(lines), blank_before});
            return;
        }
        std::string text;
        for (const std::string& line : lines) text += line + eol_;
        edits_.push_back({at, at, std::move(text)});
    }

    bool is_header_table(const toml::table& table) const
    {
        if (table.is_inline()) return false;
        size_t begin = offset(table.source().begin);
        if (at(begin) != '[') return false;
        require_line_start(begin);
        return true;
    }

    std::string apply()
    {
        merge_removals();
        // Lines inserted where lines go away are inserted where the removal starts.
        for (Edit& insertion : edits_) {
            if (insertion.begin != insertion.end) continue;
            for (const Edit& removal : edits_)
                if (removal.text.empty() && removal.begin < insertion.begin && insertion.begin < removal.end)
                    insertion.begin = insertion.end = removal.begin;
        }
        std::sort(edits_.begin(), edits_.end(),
                  [](const Edit& a, const Edit& b) { return std::tie(a.begin, a.end) < std::tie(b.begin, b.end); });
        std::string out;
        size_t pos = 0;
        for (const Edit& e : edits_) {
            if (e.begin < pos) throw CannotPlace{};
            out.append(body_, pos, e.begin - pos);
            out += e.text;
            pos = e.end;
        }
        out.append(body_, pos);
        for (const Block& block : tail_) {
            if (!out.empty() && block.blank_before) out += eol_;
            for (const std::string& line : block.lines) out += line + eol_;
        }
        if (added_eol_ && out.ends_with(eol_)) out.erase(out.size() - eol_.size());
        return out;
    }

private:
    struct Edit {
        size_t begin, end;
        std::string text;
    };
    struct Removal {
        size_t begin, end;
        bool header;
    };
    struct Block {
        std::vector<std::string> lines;
        bool blank_before;
    };

    size_t eol_before(size_t at) const
    {
        if (at == 0 || body_[at - 1] != '\n') return 0;
        return at >= 2 && body_[at - 2] == '\r' ? 2 : 1;
    }

    // Removals of adjacent lines become one; a managed table that goes from the
    // end of the file takes the blank line before it along (the one it was
    // appended with), so adding and removing it leaves the file as it was.
    void merge_removals()
    {
        auto merge = [](std::vector<Removal> in) {
            std::sort(in.begin(), in.end(), [](const Removal& a, const Removal& b) { return a.begin < b.begin; });
            std::vector<Removal> out;
            for (const Removal& r : in) {
                if (!out.empty() && r.begin <= out.back().end) out.back().end = std::max(out.back().end, r.end);
                else out.push_back(r);
            }
            return out;
        };
        std::vector<Removal> merged = merge(std::move(removals_));
        for (Removal& r : merged) {
            size_t eol = eol_before(r.begin);
            if (r.header && r.end == body_.size() && eol > 0 && eol_before(r.begin - eol) > 0) r.begin -= eol;
        }
        for (const Removal& r : merge(std::move(merged))) edits_.push_back({r.begin, r.end, {}});
    }

    std::string body_;
    std::vector<size_t> line_starts_;
    std::string eol_;
    bool added_eol_ = false;
    std::vector<Edit> edits_;
    std::vector<Removal> removals_;
    std::vector<Block> tail_;
};

void scan(const Editor& ed, const toml::node& node, std::vector<std::pair<size_t, size_t>>& values,
          size_t& first_header)
{
    if (const toml::table* t = node.as_table(); t && !t->is_inline()) {
        size_t begin = ed.offset(t->source().begin);
        if (ed.at(begin) == '[') first_header = std::min(first_header, begin);
        for (const auto& [key, child] : *t) scan(ed, child, values, first_header);
    } else if (is_header_array(node)) {
        for (const toml::node& element : *node.as_array()) scan(ed, element, values, first_header);
    } else {
        values.emplace_back(ed.offset(node.source().begin), ed.offset(node.source().end));
    }
}

// Where a new root key goes: after the last root key line, else at the top of a
// file with tables, else at the end.
size_t root_insertion_point(const Editor& ed, const toml::table& root)
{
    std::vector<std::pair<size_t, size_t>> values;
    size_t first_header = std::string_view::npos;
    for (const auto& [key, child] : root) scan(ed, child, values, first_header);
    std::optional<size_t> last_end;
    for (auto [begin, end] : values)
        if (begin < first_header) last_end = std::max(last_end.value_or(0), end);
    if (last_end) return ed.line_end(*last_end);
    return first_header != std::string_view::npos ? 0 : ed.size();
}

std::string key_line(std::string_view key, const toml::node& value)
{
    return fmt::format("{} = {}", key, format_value(value));
}

std::vector<std::string> managed_entries(const toml::table* providers)
{
    std::vector<std::string> ids;
    if (providers)
        for (const auto& [key, value] : *providers)
            if (is_managed_id(key.str())) ids.emplace_back(key.str());
    return ids;
}

bool same(const toml::node& a, const toml::node& b)
{
    return toml::node_view<const toml::node>{a} == toml::node_view<const toml::node>{b};
}

// The keys of an entry in the order a new entry is written.
std::vector<std::string> entry_keys(const toml::table& entry)
{
    std::vector<std::string> keys;
    for (std::string_view key : kEntryOrder)
        if (entry.contains(key)) keys.emplace_back(key);
    for (const auto& [key, value] : entry)
        if (std::find(kEntryOrder.begin(), kEntryOrder.end(), key.str()) == kEntryOrder.end())
            keys.emplace_back(key.str());
    return keys;
}

// One managed entry present before and after: its key lines change in place.
void edit_entry(Editor& ed, const toml::table& old_entry, const toml::table& new_entry)
{
    if (!ed.is_header_table(old_entry)) throw CannotPlace{};
    size_t last_line_end = ed.line_end(ed.offset(old_entry.source().begin));
    for (const auto& [key, value] : old_entry) {
        if (!is_key_value(value)) throw CannotPlace{};
        last_line_end = std::max(last_line_end, ed.line_end(ed.offset(value.source().end)));
        const toml::node* wanted = new_entry.get(key.str());
        if (!wanted) ed.remove_key_value(key, value);
        else if (!same(*wanted, value)) {
            ed.require_line_start(ed.offset(key.source().begin));
            ed.replace(value, *wanted);
        }
    }
    std::vector<std::string> missing;
    for (const std::string& key : entry_keys(new_entry))
        if (!old_entry.contains(key)) missing.push_back(key_line(key, *new_entry.get(key)));
    ed.insert_lines(last_line_end, std::move(missing));
}

}  // namespace

std::optional<std::string> edit_owned_keys(std::string_view text, const toml::table& current,
                                           const toml::table& desired)
{
    try {
        Editor ed(text);

        std::vector<std::string> new_root_lines;
        for (std::string_view name : kRootKeys) {
            const toml::node* old_value = current.get(name);
            const toml::node* new_value = desired.get(name);
            if (!old_value && !new_value) continue;
            if (!old_value) {
                new_root_lines.push_back(key_line(name, *new_value));
                continue;
            }
            if (!is_key_value(*old_value)) throw CannotPlace{};
            if (!new_value) {
                auto it = current.find(name);
                ed.remove_key_value(it->first, it->second);
            } else if (!same(*old_value, *new_value)) {
                ed.replace(*old_value, *new_value);
            }
        }
        if (!new_root_lines.empty()) ed.insert_lines(root_insertion_point(ed, current), std::move(new_root_lines));

        const toml::node* old_providers_node = current.get("model_providers");
        const toml::table* old_providers = old_providers_node ? old_providers_node->as_table() : nullptr;
        const toml::table* new_providers = desired["model_providers"].as_table();
        std::vector<std::string> old_ids = managed_entries(old_providers);
        std::vector<std::string> new_ids = managed_entries(new_providers);
        if (!old_ids.empty() || !new_ids.empty()) {
            if (old_providers_node && (!old_providers || old_providers->is_inline())) throw CannotPlace{};
        }
        for (const std::string& id : old_ids)
            if (std::find(new_ids.begin(), new_ids.end(), id) == new_ids.end())
                ed.remove_table(*old_providers->get(id));
        for (const std::string& id : new_ids) {
            const toml::table* entry = new_providers->get(id)->as_table();
            if (!entry) throw CannotPlace{};
            if (std::find(old_ids.begin(), old_ids.end(), id) != old_ids.end()) {
                const toml::table* old_entry = old_providers->get(id)->as_table();
                if (!old_entry) throw CannotPlace{};
                edit_entry(ed, *old_entry, *entry);
                continue;
            }
            std::vector<std::string> lines{fmt::format("[model_providers.{}]", id)};
            for (const std::string& key : entry_keys(*entry)) lines.push_back(key_line(key, *entry->get(key)));
            ed.insert_lines(ed.size(), std::move(lines), true);
        }
        return ed.apply();
    } catch (const CannotPlace&) {
        return std::nullopt;
    }
}

}  // namespace ovik::codex
