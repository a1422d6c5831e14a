#include "store/toml_io.hpp"

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/toml_nesting.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>
#include <sstream>

namespace ovik::toml_io {

std::string Writer::quote(std::string_view s)
{
    std::ostringstream os;
    os << toml::value<std::string>(std::string(s));
    return os.str();
}

void Writer::inline_table(std::string_view key, const std::vector<std::pair<std::string, std::string>>& members)
{
    out_ += fmt::format("{} = {{", key);
    for (size_t i = 0; i < members.size(); ++i)
        out_ += fmt::format("{} {} = {}", i == 0 ? "" : ",", members[i].first, members[i].second);
    out_ += members.empty() ? "}\n" : " }\n";
}

void Writer::table(std::string_view name)
{
    if (!out_.empty()) out_ += '\n';
    out_ += fmt::format("[{}]\n", name);
}

void Writer::array_table(std::string_view name)
{
    if (!out_.empty()) out_ += '\n';
    out_ += fmt::format("[[{}]]\n", name);
}

void Writer::str(std::string_view key, std::string_view value)
{
    out_ += fmt::format("{} = {}\n", key, quote(value));
}

void Writer::opt_str(std::string_view key, const std::optional<std::string>& value)
{
    if (value) str(key, *value);
}

void Writer::integer(std::string_view key, int64_t value)
{
    out_ += fmt::format("{} = {}\n", key, value);
}

void Writer::unsigned_integer(std::string_view key, uint64_t value)
{
    // TOML integers are signed 64-bit; a larger count cannot be written.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail("{} 超出 TOML 整数范围: {}", key, value);
    integer(key, static_cast<int64_t>(value));
}

void Writer::opt_integer(std::string_view key, const std::optional<int64_t>& value)
{
    if (value) integer(key, *value);
}

void Writer::boolean(std::string_view key, bool value)
{
    out_ += fmt::format("{} = {}\n", key, value ? "true" : "false");
}

void Writer::empty_array(std::string_view key)
{
    out_ += fmt::format("{} = []\n", key);
}

const toml::node* Reader::node(std::string_view key) const
{
    return table_.get(key);
}

void Reader::missing(std::string_view key) const
{
    fail("missing field `{}` in {}", key, where_);
}

void Reader::invalid(std::string_view key, std::string_view expected) const
{
    const toml::node* n = node(key);
    if (n && n->source().begin.line > 0)
        fail("invalid type for `{}` in {}: expected {} at line {}, column {}", key, where_, expected,
             n->source().begin.line, n->source().begin.column);
    fail("invalid type for `{}` in {}: expected {}", key, where_, expected);
}

std::optional<std::string> Reader::opt_str(std::string_view key) const
{
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if (auto v = n->as_string()) return v->get();
    invalid(key, "a string");
}

std::string Reader::str(std::string_view key) const
{
    auto v = opt_str(key);
    if (!v) missing(key);
    return *v;
}

std::optional<int64_t> Reader::opt_integer(std::string_view key) const
{
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if (auto v = n->as_integer()) return v->get();
    invalid(key, "an integer");
}

int64_t Reader::integer(std::string_view key) const
{
    auto v = opt_integer(key);
    if (!v) missing(key);
    return *v;
}

int32_t Reader::i32(std::string_view key) const
{
    int64_t v = integer(key);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        invalid(key, "a 32-bit integer");
    return static_cast<int32_t>(v);
}

std::optional<uint64_t> Reader::opt_u64(std::string_view key) const
{
    auto v = opt_integer(key);
    if (!v) return std::nullopt;
    if (*v < 0) invalid(key, "an unsigned integer");
    return static_cast<uint64_t>(*v);
}

std::optional<uint32_t> Reader::opt_u32(std::string_view key) const
{
    auto v = opt_integer(key);
    if (!v) return std::nullopt;
    if (*v < 0 || *v > std::numeric_limits<uint32_t>::max()) invalid(key, "an unsigned 32-bit integer");
    return static_cast<uint32_t>(*v);
}

std::optional<bool> Reader::opt_bool(std::string_view key) const
{
    const toml::node* n = node(key);
    if (!n) return std::nullopt;
    if (auto v = n->as_boolean()) return v->get();
    invalid(key, "a boolean");
}

const toml::table* Reader::opt_table(std::string_view key) const
{
    const toml::node* n = node(key);
    if (!n) return nullptr;
    if (auto t = n->as_table()) return t;
    invalid(key, "a table");
}

std::optional<Reader> Reader::sub(std::string_view key) const
{
    const toml::table* t = opt_table(key);
    if (!t) return std::nullopt;
    return Reader(*t, fmt::format("{}.{}", where_, key));
}

const toml::array* Reader::opt_array(std::string_view key) const
{
    const toml::node* n = node(key);
    if (!n) return nullptr;
    if (auto a = n->as_array()) return a;
    invalid(key, "an array");
}

Reader Reader::element(const toml::array& array, std::string_view key, size_t i) const
{
    std::string where = fmt::format("{}[{}]", key, i);
    if (!where_.empty() && where_ != "document") where = fmt::format("{}.{}", where_, where);
    const toml::table* t = array.get(i)->as_table();
    if (!t) invalid(key, "an array of tables");
    return Reader(*t, where);
}

toml::table parse(std::string_view text)
{
    toml_nesting::check(text);
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw Error(fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column,
                                e.description()));
    }
}

namespace {

// Reads the plain layout line by line into the table toml++ would build, and
// gives up at the first thing outside it. Tables come only from headers (no
// value here is a table), and the arrays [[headers]] made are remembered apart
// from `[]` values, which keeps TOML's rules on redefinition to a few lookups.
class PlainReader {
public:
    explicit PlainReader(std::string_view text) : text_(text) {}

    std::optional<toml::table> read()
    {
        if (!text::is_valid_utf8(text_)) return std::nullopt;
        while (!at_end())
            if (!line()) return std::nullopt;
        return std::move(root_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_blanks()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
    }
    static bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

    bool line()
    {
        skip_blanks();
        if (at_end()) return true;
        if (peek() == '\n' || peek() == '#') return end_of_line();
        return peek() == '[' ? header() : key_value();
    }

    // Blanks, a comment, then the line end (or the end of the text).
    bool end_of_line()
    {
        skip_blanks();
        if (!at_end() && peek() == '#')
            for (++pos_; !at_end() && peek() != '\n'; ++pos_)
                if (is_control(static_cast<unsigned char>(peek()))) return false;
        if (at_end()) return true;
        return text_[pos_++] == '\n';
    }

    std::optional<std::string_view> bare_key()
    {
        size_t start = pos_;
        for (; !at_end(); ++pos_) {
            char c = peek();
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                break;
        }
        if (pos_ == start) return std::nullopt;
        return text_.substr(start, pos_ - start);
    }

    bool header()
    {
        ++pos_;
        bool array = !at_end() && peek() == '[';
        if (array) ++pos_;
        auto name = bare_key();
        if (!name) return false;
        std::optional<std::string_view> sub;
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!(sub = bare_key())) return false;
        }
        std::string_view close = array ? "]]" : "]";
        if (text_.substr(pos_, close.size()) != close) return false;
        pos_ += close.size();
        if (!end_of_line()) return false;

        toml::node* existing = root_.get(*name);
        if (sub) {
            // [a.b]: a subtable of a table, or of an array's last table.
            if (array || !existing) return false;
            toml::table* parent = existing->as_table();
            if (header_arrays_.count(existing)) parent = existing->as_array()->back().as_table();
            // An inline table is complete as written.
            if (!parent || parent->is_inline() || parent->contains(*sub)) return false;
            current_ = parent->insert(*sub, toml::table{}).first->second.as_table();
            return true;
        }
        if (!array) {
            if (existing) return false;
            current_ = root_.insert(*name, toml::table{}).first->second.as_table();
            return true;
        }
        if (existing && !header_arrays_.count(existing)) return false;
        if (!existing) {
            existing = &root_.insert(*name, toml::array{}).first->second;
            header_arrays_.insert(existing);
        }
        toml::array& tables = *existing->as_array();
        tables.push_back(toml::table{});
        current_ = tables.back().as_table();
        return true;
    }

    bool key_value() { return entry(*current_, true) && end_of_line(); }

    // `key = value` into `into`; an inline table's members take no `[]` or nested tables.
    bool entry(toml::table& into, bool top)
    {
        auto key = bare_key();
        if (!key) return false;
        skip_blanks();
        if (at_end() || peek() != '=') return false;
        ++pos_;
        skip_blanks();
        if (at_end() || into.contains(*key)) return false;
        char c = peek();
        if (c == '"' || c == '\'') return string_value(into, *key, c);
        if (c == '-' || (c >= '0' && c <= '9')) return integer_value(into, *key);
        if (c == '[' && top) return empty_array(into, *key);
        if (c == '{' && top) return inline_table(into, *key);
        return boolean_value(into, *key);
    }

    // `{ a = 1, b = 'x' }` on one line, no trailing comma.
    bool inline_table(toml::table& into, std::string_view key)
    {
        toml::table table;
        table.is_inline(true);
        ++pos_;
        skip_blanks();
        if (!at_end() && peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                if (!entry(table, false)) return false;
                skip_blanks();
                if (at_end()) return false;
                char c = text_[pos_++];
                if (c == '}') break;
                if (c != ',') return false;
                skip_blanks();
            }
        }
        into.insert(key, std::move(table));
        return true;
    }

    // A literal string, or a basic one without escapes; on one line either way.
    bool string_value(toml::table& into, std::string_view key, char quote)
    {
        size_t start = ++pos_;
        for (; !at_end() && peek() != quote; ++pos_) {
            unsigned char c = static_cast<unsigned char>(peek());
            if ((c == '\\' && quote == '"') || is_control(c)) return false;
        }
        if (at_end()) return false;
        into.insert(key, std::string(text_.substr(start, pos_ - start)));
        ++pos_;
        return true;
    }

    // Plain decimal; leading zeros, "-0" and numbers near the 64-bit limit are left to the full parser.
    bool integer_value(toml::table& into, std::string_view key)
    {
        size_t start = pos_;
        if (peek() == '-') ++pos_;
        size_t digits = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        size_t count = pos_ - digits;
        if (count == 0 || count > 18 || (text_[digits] == '0' && (count > 1 || digits != start))) return false;
        int64_t value = 0;
        std::from_chars(text_.data() + start, text_.data() + pos_, value);
        into.insert(key, value);
        return true;
    }

    bool empty_array(toml::table& into, std::string_view key)
    {
        if (text_.substr(pos_, 2) != "[]") return false;
        pos_ += 2;
        into.insert(key, toml::array{});
        return true;
    }

    bool boolean_value(toml::table& into, std::string_view key)
    {
        for (bool value : {true, false}) {
            std::string_view word = value ? "true" : "false";
            if (text_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                into.insert(key, value);
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    size_t pos_ = 0;
    toml::table root_;
    toml::table* current_ = &root_;
    std::set<const toml::node*> header_arrays_;
};

}  // namespace

std::optional<toml::table> parse_plain(std::string_view text)
{
    return PlainReader(text).read();
}

}  // namespace ovik::toml_io
