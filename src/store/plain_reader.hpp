// The store's own layout read in place, without the TOML parser. It stays
// hand-written for start-up time, which bench/startup/run.sh measures: `show`,
// `account current` and TAB completion each read the store first, and are held
// to at most 2.5 times a trivial program's start (completion under 20 ms) on a
// store of 50 accounts.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::toml_io {

// A document in the plain layout Writer produces: headers of one or two bare
// keys, bare keys, one-line strings without escapes, decimal integers,
// booleans, `[]`, one-line inline tables of those, comments. It is read in
// place (its strings point into the text) and many times faster than by parse().
struct PlainDocument {
    static constexpr uint32_t kNone = UINT32_MAX;
    // Strings, integers and booleans are kept as their place in the text: a
    // member takes 24 bytes, and a store of many accounts few pages of memory.
    struct Value {
        enum class Kind : uint8_t { String, Integer, Boolean, Table, Array };
        Kind kind = Kind::String;
        bool from_headers = false;  // an array of [[tables]], not a `[]` value
        bool is_inline = false;  // a table written as { ... }
        // Table: in `tables`; Array: in `arrays`; the others: where the string's
        // contents, the integer's digits or the boolean's word start in the text.
        uint32_t index = 0;
        uint32_t length = 0;
    };
    struct Member {
        uint32_t key = 0, key_length = 0;  // in the text
        Value value;
        uint32_t next = kNone;  // the table's next member
    };
    struct Table {
        uint32_t first = kNone, last = kNone;
    };
    std::string_view text;
    std::vector<Member> members;
    std::vector<Table> tables;  // tables[0] is the document itself
    std::vector<std::vector<uint32_t>> arrays;
    // Members by table and key, open addressing (at most half full): a lookup
    // takes the same time however many keys a table holds.
    struct Slot {
        uint32_t table = kNone, member = kNone;
    };
    std::vector<Slot> slots;

    const Value* find(uint32_t table, std::string_view key) const;
    // Adds members[member] to the lookup of `table`.
    void index(uint32_t table, uint32_t member);
    std::string_view key(const Member& m) const { return {text.data() + m.key, m.key_length}; }
    std::string_view string(const Value& v) const { return {text.data() + v.index, v.length}; }
    // An Integer, or a Boolean as 0 or 1.
    int64_t number(const Value& v) const;
};

// The document when the text is in the plain layout; nothing for any other
// text, valid or not, which parse() then reads. The text must outlive it.
std::optional<PlainDocument> read_plain(std::string_view text);
// The same as a toml++ table (what parse() gives, without source positions).
std::optional<toml::table> parse_plain(std::string_view text);

// Reader's counterpart for a PlainDocument, for code written for both. Every
// failure throws a bare Error: the caller then reads the text with parse() and
// Reader, whose messages say what and where.
class PlainReader {
public:
    PlainReader(const PlainDocument& doc, uint32_t table) : doc_(doc), table_(table) {}

    bool has(std::string_view key) const { return doc_.find(table_, key) != nullptr; }
    std::string str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    int64_t integer(std::string_view key) const;
    std::optional<int64_t> opt_integer(std::string_view key) const;
    int32_t i32(std::string_view key) const;
    std::optional<uint64_t> opt_u64(std::string_view key) const;
    std::optional<uint32_t> opt_u32(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::optional<PlainReader> sub(std::string_view key) const;
    std::optional<PlainReader> top(std::string_view key) const { return sub(key); }
    const std::vector<uint32_t>* opt_array(std::string_view key) const;
    PlainReader element(const std::vector<uint32_t>& array, std::string_view key, size_t i) const;
    const std::string& where() const;

private:
    const PlainDocument::Value* value(std::string_view key, PlainDocument::Value::Kind kind) const;
    const PlainDocument& doc_;
    uint32_t table_;
};

}  // namespace ovik::toml_io
