/*
 * Recognises a rollout's session_meta line with one pass of a JSON checker over the whole line.
 * While the text is validated, only the top-level "type" string and six string fields of the
 * top-level "payload" object are decoded into memory; every other value is checked and skipped.
 * run drives members, which hands each key to a callback positioned at the value; members,
 * elements and value recurse with a shared depth count. Any syntax error, trailing text, nesting
 * over max_depth or real number out of double range yields nothing, as do a type other than
 * "session_meta" and a payload without a string id.
 */
#include "session/meta_line.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>

namespace ovik::session {

namespace {

// Deeper nesting than this is taken as a line that does not parse.
constexpr int max_depth = 1000;

// Bytes that end the fast scan of a string's contents: the quote, the
// backslash and the control characters JSON does not allow raw.
constexpr std::array<bool, 256> string_stops = [] {
    // All 256 entries start false; only bytes 0x00 to 0x1F, the quote and the backslash are set.
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

struct PayloadFields {
    std::optional<std::string> id, timestamp, cwd, model_provider, source, cli_version;

    // Null for keys that are not captured, so their values are only checked.
    std::optional<std::string>* slot(const std::string& key)
    {
        if (key == "id") return &id;
        if (key == "timestamp") return &timestamp;
        if (key == "cwd") return &cwd;
        if (key == "model_provider") return &model_provider;
        if (key == "source") return &source;
        if (key == "cli_version") return &cli_version;
        return nullptr;
    }
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::optional<SessionMetaFields> run()
    {
        skip_ws();
        if (!at('{')) return std::nullopt;  // no object: no metadata, valid JSON or not
        std::optional<std::string> type;
        std::optional<PayloadFields> payload;
        bool ok = members(0, [&](const std::string& key, int depth) {
            if (key == "type") return captured_string(type, depth);
            if (key == "payload") {
                // A repeated "payload" replaces the earlier one, so a last payload that is not an
                // object leaves none.
                payload.reset();
                if (!at('{')) return value(depth);
                PayloadFields fields;
                if (!members(depth, [&](const std::string& k, int d) {
                        auto* slot = fields.slot(k);
                        return slot ? captured_string(*slot, d) : value(d);
                    }))
                    return false;
                payload = std::move(fields);
                return true;
            }
            return value(depth);
        });
        skip_ws();
        // Text after the closing brace, other than whitespace, rejects the line.
        if (!ok || i_ != s_.size()) return std::nullopt;
        // A "type" whose value is not a string was cleared by captured_string and so fails here
        // too.
        if (type != "session_meta" || !payload || !payload->id) return std::nullopt;
        return SessionMetaFields{std::move(*payload->id),    std::move(payload->timestamp),
                                 std::move(payload->cwd),    std::move(payload->model_provider),
                                 std::move(payload->source), std::move(payload->cli_version)};
    }

private:
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

    void skip_ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    static int hex(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Needs exactly four hex digits and moves on only then; "00e9" gives 0xE9.
    bool read_hex4(unsigned& out)
    {
        if (i_ + 4 > s_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(s_[i_ + k]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        i_ += 4;
        return true;
    }

    // Example: 0xE9 gives the bytes 0xC3 0xA9. Callers pass at most 0x10FFFF and never a
    // surrogate.
    static void append_utf8(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Skips whole 8-byte words without a quote, backslash or control byte;
    // the byte loop after it finds the exact stop.
    void skip_plain_words()
    {
        constexpr uint64_t ones = 0x0101010101010101ull;
        constexpr uint64_t highs = 0x8080808080808080ull;
        auto has_zero_byte = [](uint64_t v) { return (v - ones) & ~v & highs; };
        while (i_ + 8 <= s_.size()) {
            uint64_t w;
            std::memcpy(&w, s_.data() + i_, 8);
            // A byte below 0x20 borrows into a high bit that is clear in the byte itself, so this
            // is nonzero exactly when some byte is a control byte; bytes of 0x80 and above never
            // count.
            uint64_t control = (w - ones * 0x20) & ~w & highs;
            // XOR with a repeated quote or backslash turns those bytes into zero bytes; all three
            // tests are combined with `|`.
            if (has_zero_byte(w ^ (ones * '"')) | has_zero_byte(w ^ (ones * '\\')) | control) return;
            i_ += 8;
        }
    }

    // A string from its opening quote; the decoded text is appended to `out`
    // when given. False when it is not a valid JSON string.
    bool string(std::string* out)
    {
        // The caller stands on the opening quote.
        ++i_;
        for (;;) {
            size_t start = i_;
            skip_plain_words();
            while (i_ < s_.size() && !string_stops[static_cast<unsigned char>(s_[i_])]) ++i_;
            // The run of plain bytes is appended in one piece.
            if (out) out->append(s_.data() + start, i_ - start);
            // Input ending before the closing quote is not a string.
            if (i_ >= s_.size()) return false;
            char c = s_[i_++];
            if (c == '"') return true;
            if (c != '\\' || i_ >= s_.size()) return false;  // a raw control character, or a cut escape
            char plain;
            switch (s_[i_++]) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                unsigned cp;
                if (!read_hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low;
                    if (!at('\\') || i_ + 1 >= s_.size() || s_[i_ + 1] != 'u') return false;
                    i_ += 2;
                    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                // The code point is already appended, so the single-character append below is
                // skipped.
                continue;
            }
            default:
                return false;
            }
            if (out) *out += plain;
        }
    }

    bool digits()
    {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool number()
    {
        size_t start = i_;
        if (at('-')) ++i_;
        // A leading zero ends the integer part: in "01" the "1" is left and then fails in the
        // caller as an unexpected character.
        if (at('0')) {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        bool real = false;
        if (at('.')) {
            ++i_;
            real = true;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++i_;
            real = true;
            if (at('+') || at('-')) ++i_;
            if (!digits()) return false;
        }
        // Integers of any length are accepted without being converted.
        if (!real) return true;
        // A real number beyond the range of a double does not parse.
        std::string text(s_.substr(start, i_ - start));
        // An overflow such as "1e400" gives an infinity and fails; an underflow such as "1e-400"
        // stays finite and passes.
        return std::isfinite(std::strtod(text.c_str(), nullptr));
    }

    bool literal(std::string_view word)
    {
        // substr clamps at the end, so "tru" at the end of the line fails.
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Any JSON value, only checked.
    bool value(int depth)
    {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
        case '{':
            return members(depth, [this](const std::string&, int d) { return value(d); });
        case '[':
            return elements(depth);
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        // Every other first character goes to number, which rejects it unless it is a minus or a
        // digit.
        default:
            return number();
        }
    }

    // A string value kept in `slot`; any other value clears it.
    bool captured_string(std::optional<std::string>& slot, int depth)
    {
        // A non-string value clears an earlier capture, so "id": 5 leaves no id.
        if (!at('"')) {
            slot.reset();
            return value(depth);
        }
        std::string text;
        if (!string(&text)) return false;
        slot = std::move(text);
        return true;
    }

    bool elements(int depth)
    {
        // The outermost object has depth 1; opening level 1001 fails, which also bounds the
        // recursion.
        if (++depth > max_depth) return false;
        ++i_;
        skip_ws();
        if (at(']')) {
            ++i_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (!value(depth)) return false;
            skip_ws();
            if (at(']')) {
                ++i_;
                return true;
            }
            // A trailing comma as in "[1,]" fails when value meets ']'.
            if (!at(',')) return false;
            ++i_;
        }
    }

    // An object from its opening brace; on_member(key, depth) reads each
    // member's value (positioned at it).
    template <typename OnMember>
    bool members(int depth, OnMember&& on_member)
    {
        if (++depth > max_depth) return false;
        ++i_;
        skip_ws();
        if (at('}')) {
            ++i_;
            return true;
        }
        // One key buffer serves every member of this object.
        std::string key;
        for (;;) {
            skip_ws();
            if (!at('"')) return false;
            key.clear();
            if (!string(&key)) return false;
            skip_ws();
            if (!at(':')) return false;
            ++i_;
            skip_ws();
            // The callback has to consume exactly the member's value, leaving the position at what
            // follows it.
            if (!on_member(key, depth)) return false;
            skip_ws();
            if (at('}')) {
                ++i_;
                return true;
            }
            if (!at(',')) return false;
            ++i_;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

// Each call builds a fresh Scanner over this one line.
std::optional<SessionMetaFields> parse_session_meta_line(std::string_view line)
{
    return Scanner(line).run();
}

}  // namespace ovik::session
