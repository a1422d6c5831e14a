// Small helpers to write records as TOML in a fixed key order and to read them
// back with serde-like messages ("missing field `x`"). Used by the store and
// server documents only; their own layout is read faster by plain_reader.hpp.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::toml_io {

// A string as a TOML value on one line or, with line breaks, as toml++ writes
// it (a literal string where one fits): the form of the store's documents.
std::string quote(std::string_view s);
// Always one double-quoted line, tabs and line breaks escaped: for files people
// edit by hand, such as Codex's config.toml.
std::string quote_basic(std::string_view s);

// Appends TOML text: "[name]" / "[[name]]" headers and "key = value" lines.
class Writer {
public:
    void table(std::string_view name);
    void array_table(std::string_view name);
    void str(std::string_view key, std::string_view value);
    void opt_str(std::string_view key, const std::optional<std::string>& value);
    void integer(std::string_view key, int64_t value);
    void unsigned_integer(std::string_view key, uint64_t value);
    void opt_integer(std::string_view key, const std::optional<int64_t>& value);
    void boolean(std::string_view key, bool value);
    void empty_array(std::string_view key);
    // key = { k = v, ... } from already formatted members, keeping their order.
    void inline_table(std::string_view key, const std::vector<std::pair<std::string, std::string>>& members);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads members of one TOML table; `where` names the table in messages.
class Reader {
public:
    Reader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

    bool has(std::string_view key) const { return node(key) != nullptr; }
    std::string str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    int64_t integer(std::string_view key) const;
    std::optional<int64_t> opt_integer(std::string_view key) const;
    // Range-checked integers.
    int32_t i32(std::string_view key) const;
    std::optional<uint64_t> opt_u64(std::string_view key) const;
    std::optional<uint32_t> opt_u32(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    const toml::table* opt_table(std::string_view key) const;
    // The reader of a sub-table member, when present.
    std::optional<Reader> sub(std::string_view key) const;
    // The same for a table of the document itself, named by its key alone.
    std::optional<Reader> top(std::string_view key) const;
    const toml::array* opt_array(std::string_view key) const;
    // The table at index i of an array member, or an error.
    Reader element(const toml::array& array, std::string_view key, size_t i) const;
    const std::string& where() const { return where_; }

    [[noreturn]] void missing(std::string_view key) const;
    [[noreturn]] void invalid(std::string_view key, std::string_view expected) const;

private:
    const toml::node* node(std::string_view key) const;
    const toml::table& table_;
    std::string where_;
};

// Parses text (refusing nesting deeper than toml_nesting::kMaxDepth), turning
// the reader's error into Error "<description> at line L, column C".
toml::table parse(std::string_view text);

}  // namespace ovik::toml_io
