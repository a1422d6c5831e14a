/*
 * Reads TOML written in a narrow plain layout without the full parser. PlainParser walks the text
 * once and records each key and scalar as an offset and length into it. The result is a
 * PlainDocument of tables, members chained in insertion order, arrays of table indices, and an
 * open-addressed hash from table and key to member. read_plain gives nullopt at the first
 * construct outside the layout. to_toml turns the document into a toml++ table, while PlainReader
 * reads typed fields straight from it and throws on a wrong kind or out-of-range number.
 */
#include "store/plain_reader.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace ovik::toml_io {

namespace {

using Kind = PlainDocument::Value::Kind;

// How often `c` is in `text`, found by memchr, which is many times faster than a loop.
size_t occurrences(std::string_view text, char c)
{
    // Each memchr call resumes just past the previous hit; when none is left the number of hits is
    // returned, so empty text gives 0.
    size_t n = 0;
    for (const char *p = text.data(), *end = p + text.size();; ++p, ++n) {
        p = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
        if (!p) return n;
    }
}

// Reads the plain layout line by line into the document toml++ would build,
// and gives up at the first thing outside it. Tables come only from headers
// and inline tables, and the arrays [[headers]] made are told apart from `[]`
// values, which keeps TOML's rules on redefinition to a few lookups.
class PlainParser {
public:
    explicit PlainParser(std::string_view text) : text_(text)
    {
        doc_.text = text;
        // Every key = value holds an '=' and every header a '[', so the sum bounds the member
        // count from above. A hash at least twice that, rounded to a power of two, keeps half the
        // slots free: three '=' and one '[' give 4 members and bit_ceil(10) = 16 slots.
        size_t members = occurrences(text, '=') + occurrences(text, '[');
        doc_.members.reserve(members);
        doc_.slots.resize(std::bit_ceil(2 * members + 2));
        // Table 0 is the root, which current_ names until the first header.
        doc_.tables.emplace_back();
    }

    std::optional<PlainDocument> read()
    {
        // Places in the text are kept in 32 bits.
        if (text_.size() >= PlainDocument::kNone || !text::is_valid_utf8(text_)) return std::nullopt;
        // Each line() call consumes one line with its newline; the first failure abandons the
        // whole text, and the document is moved out, so a parser reads once.
        while (!at_end())
            if (!line()) return std::nullopt;
        return std::move(doc_);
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
        // An empty or comment-only line adds nothing.
        if (peek() == '\n' || peek() == '#') return end_of_line();
        return peek() == '[' ? header() : key_value();
    }

    // Blanks, a comment, then the line end (or the end of the text).
    bool end_of_line()
    {
        skip_blanks();
        // Inside a comment a tab is allowed but no other control byte.
        if (!at_end() && peek() == '#')
            for (++pos_; !at_end() && peek() != '\n'; ++pos_)
                if (is_control(static_cast<unsigned char>(peek()))) return false;
        if (at_end()) return true;
        // Anything but a newline here, such as a carriage return or text after a value, makes the
        // line not plain, so CRLF text gives nullopt.
        return text_[pos_++] == '\n';
    }

    std::optional<std::string_view> bare_key()
    {
        // Built once at compile time: only ASCII letters, digits, '_' and '-' form a key, so
        // quoted keys and dotted keys in key = value lines are not plain.
        static constexpr auto in_key = [] {
            std::array<bool, 256> t{};
            for (int c = 0; c < 256; ++c)
                t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
            return t;
        }();
        size_t start = pos_;
        while (!at_end() && in_key[static_cast<unsigned char>(peek())]) ++pos_;
        if (pos_ == start) return std::nullopt;
        return text_.substr(start, pos_ - start);
    }

    // Adds a member to `table`; false when the key is taken.
    bool add(uint32_t table, std::string_view key, PlainDocument::Value value)
    {
        // A taken key fails, which rejects both a repeated key and a header naming an existing
        // table.
        if (doc_.find(table, key)) return false;
        auto index = static_cast<uint32_t>(doc_.members.size());
        doc_.members.push_back({place(key), static_cast<uint32_t>(key.size()), value});
        // Each table's members form a list through next, so to_toml emits them in the order
        // written.
        PlainDocument::Table& t = doc_.tables[table];
        (t.first == PlainDocument::kNone ? t.first : doc_.members[t.last].next) = index;
        t.last = index;
        doc_.index(table, index);
        return true;
    }

    // Where `part`, a view into the text, starts.
    uint32_t place(std::string_view part) const { return static_cast<uint32_t>(part.data() - text_.data()); }

    // A value of `kind` written as `part` of the text.
    PlainDocument::Value scalar(Kind kind, std::string_view part) const
    {
        PlainDocument::Value v;
        v.kind = kind;
        v.index = place(part);
        v.length = static_cast<uint32_t>(part.size());
        return v;
    }

    uint32_t new_table()
    {
        doc_.tables.emplace_back();
        return static_cast<uint32_t>(doc_.tables.size() - 1);
    }

    static PlainDocument::Value table_value(uint32_t index, bool is_inline)
    {
        PlainDocument::Value v;
        v.kind = Kind::Table;
        v.index = index;
        v.is_inline = is_inline;
        return v;
    }

    bool header()
    {
        ++pos_;
        // No blanks are allowed inside the brackets: "[ a ]" fails at bare_key.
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

        // Header names are looked up at the root only, so a header always leaves the earlier table
        // and nests at most one level.
        const PlainDocument::Value* existing = doc_.find(0, *name);
        // "[[a.b]]" is never plain, and "[a.b]" needs "a" defined before it.
        if (sub) {
            // [a.b]: a subtable of a table, or of an array's last table; an inline table is complete as written.
            if (array || !existing) return false;
            // After "[[srv]]" twice, "[srv.tls]" lands under the second srv table.
            uint32_t parent;
            if (existing->kind == Kind::Table && !existing->is_inline) parent = existing->index;
            else if (existing->kind == Kind::Array && existing->from_headers)
                parent = doc_.arrays[existing->index].back();
            else return false;
            uint32_t table = new_table();
            // parent was read before this call, because add pushes into members and can move the
            // value existing points to.
            if (!add(parent, *sub, table_value(table, false))) return false;
            current_ = table;
            return true;
        }
        if (!array) {
            uint32_t table = new_table();
            // A second "[a]", or "[a]" after "a = {...}" or "a = 1", fails here as a redefinition.
            if (!add(0, *name, table_value(table, false))) return false;
            current_ = table;
            return true;
        }
        // "[[a]]" extends only an array begun by headers; after "a = []" or "[a]" it fails.
        if (existing && !(existing->kind == Kind::Array && existing->from_headers)) return false;
        if (!existing) {
            PlainDocument::Value v;
            v.kind = Kind::Array;
            v.from_headers = true;
            v.index = static_cast<uint32_t>(doc_.arrays.size());
            doc_.arrays.emplace_back();
            // Cannot fail, as the key was absent; existing is fetched again to point at the stored
            // value.
            add(0, *name, v);
            existing = doc_.find(0, *name);
        }
        current_ = new_table();
        doc_.arrays[existing->index].push_back(current_);
        return true;
    }

    bool key_value() { return entry(current_, true) && end_of_line(); }

    // `key = value` into `table`; an inline table's members take no `[]` or nested tables.
    bool entry(uint32_t table, bool top)
    {
        auto key = bare_key();
        if (!key) return false;
        skip_blanks();
        if (at_end() || peek() != '=') return false;
        ++pos_;
        skip_blanks();
        if (at_end()) return false;
        char c = peek();
        std::optional<PlainDocument::Value> value;
        // The first character picks the kind; anything else, and '[' or '{' inside an inline
        // table, is tried as a boolean, so floats, dates and bare words fail. "x = 1.5" reads 1,
        // then end_of_line rejects the '.'.
        if (c == '"' || c == '\'') value = string_value(c);
        else if (c == '-' || (c >= '0' && c <= '9')) value = integer_value();
        else if (c == '[' && top) value = empty_array();
        else if (c == '{' && top) value = inline_table();
        else value = boolean_value();
        return value && add(table, *key, *value);
    }

    // `{ a = 1, b = 'x' }` on one line, no trailing comma.
    std::optional<PlainDocument::Value> inline_table()
    {
        // The table is created before its members are read; if they fail, the whole read is
        // dropped.
        uint32_t table = new_table();
        ++pos_;
        skip_blanks();
        if (!at_end() && peek() == '}') {
            ++pos_;
        } else {
            for (;;) {
                if (!entry(table, false)) return std::nullopt;
                skip_blanks();
                if (at_end()) return std::nullopt;
                char c = text_[pos_++];
                if (c == '}') break;
                // A trailing comma fails as well: after ',' the next entry finds '}' where a key
                // must start.
                if (c != ',') return std::nullopt;
                skip_blanks();
            }
        }
        return table_value(table, true);
    }

    // A literal string, or a basic one without escapes; on one line either way.
    std::optional<PlainDocument::Value> string_value(char quote)
    {
        const bool basic = quote == '"';
        size_t start = ++pos_;
        size_t end = start;
        // Tokens make up most of a store: eight bytes at a time while none of
        // them is the quote, a control character or (in a basic string) a backslash.
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        auto has_byte = [&](uint64_t word, unsigned char c) {
            uint64_t x = word ^ (ones * c);
            // XOR zeroes the bytes equal to c, and the subtract-and-mask test is nonzero exactly
            // when some byte of x is zero.
            return (x - ones) & ~x & highs;
        };
        // Runs only while a whole word remains; the last few bytes go straight to the byte loop.
        for (uint64_t word; end + 8 <= text_.size(); end += 8) {
            std::memcpy(&word, text_.data() + end, 8);
            // Flags any byte below 0x20, tab included, so a tab stops the fast scan although the
            // byte loop accepts it; bytes from 0x80 up are not flagged.
            uint64_t below_space = (word - ones * 0x20) & ~word & highs;
            // Only clean words are skipped; the word holding a flagged byte is rechecked byte by
            // byte from its start.
            if (below_space | has_byte(word, 0x7f) | has_byte(word, quote) | (basic ? has_byte(word, '\\') : 0)) break;
        }
        for (;; ++end) {
            // An unclosed string, a control byte such as a newline, or a backslash in a basic
            // string makes the value not plain.
            if (end == text_.size()) return std::nullopt;
            auto c = static_cast<unsigned char>(text_[end]);
            if (c == static_cast<unsigned char>(quote)) break;
            if (is_control(c) || (basic && c == '\\')) return std::nullopt;
        }
        pos_ = end + 1;
        // The span excludes both quotes: in `k = "abc"` it starts at 'a' with length 3.
        return scalar(Kind::String, text_.substr(start, end - start));
    }

    // Plain decimal; leading zeros, "-0" and numbers near the 64-bit limit are left to the full parser.
    std::optional<PlainDocument::Value> integer_value()
    {
        size_t start = pos_;
        if (peek() == '-') ++pos_;
        size_t digits = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        size_t count = pos_ - digits;
        // Up to 18 digits always fit in int64, so number() cannot overflow. "0", "42" and "-7"
        // pass; "-", "007" and "-0" fail. "+5" never gets here and fails as a boolean.
        if (count == 0 || count > 18 || (text_[digits] == '0' && (count > 1 || digits != start))) return std::nullopt;
        return scalar(Kind::Integer, text_.substr(start, pos_ - start));
    }

    std::optional<PlainDocument::Value> empty_array()
    {
        // Only the two bytes "[]" are plain; "[ ]" or "[1]" fail.
        if (text_.substr(pos_, 2) != "[]") return std::nullopt;
        pos_ += 2;
        PlainDocument::Value v;
        v.kind = Kind::Array;
        // from_headers is not set here, unlike the arrays header() creates.
        v.index = static_cast<uint32_t>(doc_.arrays.size());
        doc_.arrays.emplace_back();
        return v;
    }

    std::optional<PlainDocument::Value> boolean_value()
    {
        for (std::string_view word : {"true", "false"}) {
            // A prefix match: "truex" takes "true", then end_of_line fails on the 'x'.
            if (text_.substr(pos_, word.size()) == word) {
                PlainDocument::Value v = scalar(Kind::Boolean, text_.substr(pos_, word.size()));
                pos_ += word.size();
                return v;
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    size_t pos_ = 0;
    PlainDocument doc_;
    uint32_t current_ = 0;
};

toml::table to_toml(const PlainDocument& doc, uint32_t table)
{
    toml::table out;
    // Keys never repeat within a table, since add refused duplicates.
    for (uint32_t m = doc.tables[table].first; m != PlainDocument::kNone; m = doc.members[m].next) {
        const PlainDocument::Member& member = doc.members[m];
        const PlainDocument::Value& v = member.value;
        std::string_view key = doc.key(member);
        switch (v.kind) {
        case Kind::String:
            out.insert(key, std::string(doc.string(v)));
            break;
        case Kind::Integer:
            out.insert(key, doc.number(v));
            break;
        case Kind::Boolean:
            // A boolean's number is 1 for the four-letter "true" span and 0 for "false".
            out.insert(key, doc.number(v) != 0);
            break;
        case Kind::Table: {
            toml::table sub = to_toml(doc, v.index);
            sub.is_inline(v.is_inline);
            out.insert(key, std::move(sub));
            break;
        }
        case Kind::Array: {
            toml::array array;
            // Arrays hold only table indices, so "[]" becomes an empty array and "[[x]]" an array
            // of tables.
            for (uint32_t t : doc.arrays[v.index]) array.push_back(to_toml(doc, t));
            out.insert(key, std::move(array));
            break;
        }
        }
    }
    return out;
}

[[noreturn]] void not_plain()
{
    throw Error("not in the plain layout");
}

}  // namespace

namespace {

// FNV-1a over the key, mixed with the table.
size_t slot_hash(uint32_t table, std::string_view key)
{
    // The table index is mixed into the seed so equal keys in different tables land apart, and the
    // final shift folds high bits into the low ones the slot mask keeps.
    uint64_t h = 14695981039346656037ull ^ (uint64_t{table} * 0x9E3779B97F4A7C15ull);
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

const PlainDocument::Value* PlainDocument::find(uint32_t table, std::string_view key) const
{
    // A document with no slots finds nothing.
    if (slots.empty()) return nullptr;
    const size_t mask = slots.size() - 1;
    // Linear probing from the hashed slot; an empty slot, whose member is kNone, ends the search,
    // and keeping half the slots free ensures one is reached. A hit needs the same table and the
    // same key bytes in the text.
    for (size_t i = slot_hash(table, key) & mask; slots[i].member != kNone; i = (i + 1) & mask) {
        const Member& member = members[slots[i].member];
        if (slots[i].table == table && member.key_length == key.size() &&
            std::memcmp(text.data() + member.key, key.data(), key.size()) == 0)
            return &member.value;
    }
    return nullptr;
}

void PlainDocument::index(uint32_t table, uint32_t member)
{
    // members already holds the new member, so this keeps fewer than half the slots in use. With
    // 16 slots the eighth member gives 2 * 9 = 18 > 16 and a rebuild to bit_ceil(36) = 64.
    if (2 * (members.size() + 1) > slots.size()) {
        // More members than the text promised: rebuild twice as large.
        std::vector<Slot> old = std::exchange(slots, std::vector<Slot>(std::bit_ceil(4 * members.size() + 4)));
        // These calls meet the larger table, so they do not rebuild again; the new member itself
        // is placed after the loop.
        for (const Slot& s : old)
            if (s.member != kNone) index(s.table, s.member);
    }
    const size_t mask = slots.size() - 1;
    size_t i = slot_hash(table, key(members[member])) & mask;
    while (slots[i].member != kNone) i = (i + 1) & mask;
    slots[i] = {table, member};
}

int64_t PlainDocument::number(const Value& v) const
{
    if (v.kind == Value::Kind::Boolean) return v.length == 4;  // "true"
    int64_t n = 0;
    // from_chars takes the leading '-' directly.
    std::from_chars(text.data() + v.index, text.data() + v.index + v.length, n);  // checked when read
    return n;
}

std::optional<PlainDocument> read_plain(std::string_view text)
{
    // A fresh parser reads this text once.
    return PlainParser(text).read();
}

std::optional<toml::table> parse_plain(std::string_view text)
{
    auto doc = read_plain(text);
    if (!doc) return std::nullopt;
    // Conversion starts from table 0, the root.
    return to_toml(*doc, 0);
}

const PlainDocument::Value* PlainReader::value(std::string_view key, PlainDocument::Value::Kind kind) const
{
    // A missing key gives null and leaves the choice to the caller; a key of another kind throws.
    const PlainDocument::Value* v = doc_.find(table_, key);
    if (v && v->kind != kind) not_plain();
    return v;
}

std::optional<std::string> PlainReader::opt_str(std::string_view key) const
{
    const PlainDocument::Value* v = value(key, Kind::String);
    if (!v) return std::nullopt;
    return std::string(doc_.string(*v));
}

std::string PlainReader::str(std::string_view key) const
{
    auto v = opt_str(key);
    // An absent required key throws just as a wrong kind does.
    if (!v) not_plain();
    return std::move(*v);
}

std::optional<int64_t> PlainReader::opt_integer(std::string_view key) const
{
    const PlainDocument::Value* v = value(key, Kind::Integer);
    if (!v) return std::nullopt;
    return doc_.number(*v);
}

int64_t PlainReader::integer(std::string_view key) const
{
    auto v = opt_integer(key);
    if (!v) not_plain();
    return *v;
}

int32_t PlainReader::i32(std::string_view key) const
{
    int64_t v = integer(key);
    // A plain integer can have 18 digits, so 2147483648 is read and then rejected here.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) not_plain();
    return static_cast<int32_t>(v);
}

std::optional<uint64_t> PlainReader::opt_u64(std::string_view key) const
{
    auto v = opt_integer(key);
    if (v && *v < 0) not_plain();
    // A negative value throws instead of wrapping: -1 would otherwise become 2^64 - 1.
    return v ? std::optional<uint64_t>(static_cast<uint64_t>(*v)) : std::nullopt;
}

std::optional<uint32_t> PlainReader::opt_u32(std::string_view key) const
{
    auto v = opt_integer(key);
    // Both ends are checked: -1 and 4294967296 throw.
    if (v && (*v < 0 || *v > std::numeric_limits<uint32_t>::max())) not_plain();
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

std::optional<bool> PlainReader::opt_bool(std::string_view key) const
{
    const PlainDocument::Value* v = value(key, Kind::Boolean);
    if (!v) return std::nullopt;
    return doc_.number(*v) != 0;
}

std::optional<PlainReader> PlainReader::sub(std::string_view key) const
{
    const PlainDocument::Value* v = value(key, Kind::Table);
    if (!v) return std::nullopt;
    // The sub-reader shares this document and reads the table the key names.
    return PlainReader(doc_, v->index);
}

const std::vector<uint32_t>* PlainReader::opt_array(std::string_view key) const
{
    const PlainDocument::Value* v = value(key, Kind::Array);
    return v ? &doc_.arrays[v->index] : nullptr;
}

PlainReader PlainReader::element(const std::vector<uint32_t>& array, std::string_view, size_t i) const
{
    // at() throws std::out_of_range for an index past the end.
    return PlainReader(doc_, array.at(i));
}

const std::string& PlainReader::where() const
{
    // Every reader on a plain document reports the same fixed label.
    static const std::string plain = "the plain document";
    return plain;
}

}  // namespace ovik::toml_io
