/*
 * Writer appends TOML lines to one string in exactly the order its methods are called, and take
 * hands that string over. Reader wraps one parsed toml++ table together with a location label. Its
 * members return an empty value for absent keys and throw Error for a wrong type or an
 * out-of-range number, through missing and invalid. parse runs the nesting check before toml++ and
 * turns a toml++ parse_error into Error with its line and column.
 */
#include "store/toml_io.hpp"

#include "util/error.hpp"
#include "util/toml_nesting.hpp"

#include <fmt/format.h>

#include <limits>
#include <sstream>

namespace ovik::toml_io {

namespace {

std::string quote_with(std::string_view s, toml::format_flags flags)
{
    std::ostringstream os;
    // Formats a lone string value with the given flags, so the quoting and escaping come from
    // toml++.
    os << toml::toml_formatter(toml::value<std::string>(std::string(s)), flags);
    return os.str();
}

}  // namespace

std::string quote(std::string_view s)
{
    return quote_with(s, toml::toml_formatter::default_flags);
}

std::string quote_basic(std::string_view s)
{
    using F = toml::format_flags;
    // Clearing these three flags leaves the formatter only the basic double-quoted form, with
    // escapes for tabs and line breaks.
    return quote_with(s, toml::toml_formatter::default_flags & ~F::allow_literal_strings &
                             ~F::allow_multi_line_strings & ~F::allow_real_tabs_in_strings);
}

// Keys go in unformatted, so they must already be bare TOML keys. Example: members (a, 1) and (b,
// "x") give `k = { a = 1, b = "x" }`; no members give `k = {}`.
void Writer::inline_table(std::string_view key, const std::vector<std::pair<std::string, std::string>>& members)
{
    out_ += fmt::format("{} = {{", key);
    for (size_t i = 0; i < members.size(); ++i)
        out_ += fmt::format("{} {} = {}", i == 0 ? "" : ",", members[i].first, members[i].second);
    out_ += members.empty() ? "}\n" : " }\n";
}

void Writer::table(std::string_view name)
{
    // Puts a blank line before each header except at the start of the text.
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

// Must never return: opt_str and the similar readers end with a call to invalid and have no return
// after it.
void Reader::missing(std::string_view key) const
{
    fail("missing field `{}` in {}", key, where_);
}

void Reader::invalid(std::string_view key, std::string_view expected) const
{
    const toml::node* n = node(key);
    // A line of 0 means toml++ has no source position for the node, so the message leaves the
    // position out.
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
    // A key that is present but not a string already threw invalid inside opt_str, so only a truly
    // absent key reaches missing.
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
    // Example: 3000000000 is above 2147483647, so it is refused as "a 32-bit integer".
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        invalid(key, "a 32-bit integer");
    return static_cast<int32_t>(v);
}

std::optional<uint64_t> Reader::opt_u64(std::string_view key) const
{
    auto v = opt_integer(key);
    if (!v) return std::nullopt;
    // Only the sign needs checking, because a parsed TOML integer never exceeds the signed 64-bit
    // range.
    if (*v < 0) invalid(key, "an unsigned integer");
    return static_cast<uint64_t>(*v);
}

std::optional<uint32_t> Reader::opt_u32(std::string_view key) const
{
    auto v = opt_integer(key);
    if (!v) return std::nullopt;
    // Example: -1 and 4294967296 are both refused; 4294967295 passes.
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
    // A nested label such as "document.meta", against top, which labels the table by its key
    // alone.
    return Reader(*t, fmt::format("{}.{}", where_, key));
}

std::optional<Reader> Reader::top(std::string_view key) const
{
    const toml::table* t = opt_table(key);
    if (!t) return std::nullopt;
    return Reader(*t, std::string(key));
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
    // Example: "homes[2]" when this reader is the document, "server.users[0]" when it is the
    // reader of the server table.
    std::string where = fmt::format("{}[{}]", key, i);
    if (!where_.empty() && where_ != "document") where = fmt::format("{}.{}", where_, where);
    // i must be below array.size(): the check below only covers an element that is not a table.
    const toml::table* t = array.get(i)->as_table();
    if (!t) invalid(key, "an array of tables");
    return Reader(*t, where);
}

toml::table parse(std::string_view text)
{
    // Runs before toml++ sees the text, so overly deep nesting is refused with the check's own
    // error.
    toml_nesting::check(text);
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw Error(
            fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column, e.description()));
    }
}

}  // namespace ovik::toml_io
