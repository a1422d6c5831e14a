#include "util/toml_nesting.hpp"

#include "util/error.hpp"

#include <fmt/format.h>

#include <vector>

namespace ovik::toml_nesting {

namespace {

// One pass over the text, aware of strings and comments, counting how deep
// each key and value sits. Never recurses, so any input is safe.
class Scanner {
public:
    Scanner(std::string_view text, size_t max_depth) : s_(text), max_(max_depth) {}

    // Every step either moves on in the text or changes the mode, and no two
    // modes hand over to each other without reading a byte: a byte no step
    // takes (a NUL, a stray control character) is passed over, so the scan
    // ends in time linear in the text whatever it holds.
    void run()
    {
        while (i_ < s_.size()) {
            size_t before = i_;
            Mode mode = mode_;
            if (mode_ == Mode::LineStart) line_start();
            else if (mode_ == Mode::InlineKey) inline_key();
            else value();
            if (i_ == before && mode_ == mode) advance();
        }
    }

private:
    enum class Mode { LineStart, Value, InlineKey };
    struct Frame {
        char kind;  // '[' or '{'
        size_t outer;  // depth of the value holding the container
        size_t inner;  // depth of the container's own members
    };

    // '\0' past the end; a NUL in the text reads the same, so "the end" is `at_end()`.
    char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    void advance(size_t n = 1)
    {
        for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
            if (s_[i_] == '\n') {
                ++line_;
                column_ = 1;
            } else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
                ++column_;
            }
        }
    }

    void require(size_t depth, size_t line, size_t column) const
    {
        if (depth > max_)
            throw Error(fmt::format("TOML parse error at line {}, column {}: nesting deeper than {} levels", line,
                                    column, max_));
    }

    void skip_blanks()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
    }

    void skip_comment()
    {
        while (i_ < s_.size() && peek() != '\n') advance();
    }

    // A basic or literal string, single- or multi-line; an unterminated one
    // ends at the end of its line (or of the text), for the parser to report.
    void skip_string()
    {
        char q = peek();
        bool basic = q == '"';
        if (peek(1) == q && peek(2) == q) {
            advance(3);
            while (i_ < s_.size()) {
                if (basic && peek() == '\\') {
                    advance(2);
                } else if (peek() == q && peek(1) == q && peek(2) == q) {
                    advance(3);
                    // Up to two more quotes belong to the content.
                    for (int k = 0; k < 2 && peek() == q; ++k) advance();
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (i_ < s_.size() && peek() != '\n') {
            if (basic && peek() == '\\') {
                advance(peek(1) == '\n' ? 1 : 2);
            } else if (peek() == q) {
                advance();
                return;
            } else {
                advance();
            }
        }
    }

    static bool ends_bare_key(char c)
    {
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '.':
        case '=':
        case '[':
        case ']':
        case '{':
        case '}':
        case ',':
        case '#':
        case '"':
        case '\'':
        case '\0':
            return true;
        default:
            return false;
        }
    }

    // The segments of a dotted key; each one raises the depth by one.
    size_t key_segments(size_t base)
    {
        size_t segments = 0;
        while (i_ < s_.size()) {
            skip_blanks();
            size_t line = line_, column = column_;
            if (peek() == '"' || peek() == '\'') {
                skip_string();
            } else {
                size_t start = i_;
                while (i_ < s_.size() && !ends_bare_key(peek())) advance();
                if (i_ == start) break;
            }
            ++segments;
            require(base + segments, line, column);
            skip_blanks();
            if (peek() != '.') break;
            advance();
        }
        return segments;
    }

    void line_start()
    {
        skip_blanks();
        char c = peek();
        if (c == '\n') {
            advance();
        } else if (c == '#') {
            skip_comment();
        } else if (c == '[') {
            advance();
            bool array = peek() == '[';
            if (array) advance();
            size_t depth = key_segments(array ? 1 : 0) + (array ? 1 : 0);
            base_ = depth;
            while (peek() == ']') advance();
            current_ = base_;
            mode_ = Mode::Value;  // the rest of the line
        } else if (!at_end()) {
            start_value(base_ + key_segments(base_));
        }
    }

    // After a key: its value sits at `depth`.
    void start_value(size_t depth)
    {
        skip_blanks();
        if (peek() == '=') advance();
        current_ = depth;
        mode_ = Mode::Value;
    }

    void inline_key()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') advance();
        if (peek() == '}' || at_end() || peek() == '#') {
            mode_ = Mode::Value;
            return;
        }
        start_value(frames_.back().inner + key_segments(frames_.back().inner));
    }

    void open(char kind)
    {
        require(current_ + 1, line_, column_);
        frames_.push_back({kind, current_, current_ + 1});
        current_ += 1;
        advance();
        if (kind == '{') mode_ = Mode::InlineKey;
    }

    void value()
    {
        char c = peek();
        switch (c) {
        case '\n':
            advance();
            if (frames_.empty()) mode_ = Mode::LineStart;
            break;
        case '#':
            skip_comment();
            break;
        case '"':
        case '\'':
            skip_string();
            break;
        case '[':
        case '{':
            open(c);
            break;
        case ']':
        case '}':
            if (!frames_.empty()) {
                current_ = frames_.back().outer;
                frames_.pop_back();
            }
            advance();
            break;
        case ',':
            advance();
            if (!frames_.empty()) {
                current_ = frames_.back().inner;
                if (frames_.back().kind == '{') mode_ = Mode::InlineKey;
            }
            break;
        default:
            advance();
        }
    }

    std::string_view s_;
    size_t max_;
    size_t i_ = 0;
    size_t line_ = 1;
    size_t column_ = 1;
    Mode mode_ = Mode::LineStart;
    size_t base_ = 0;  // depth of the current table header
    size_t current_ = 0;  // depth of the value being read
    std::vector<Frame> frames_;
};

}  // namespace

void check(std::string_view text, size_t max_depth)
{
    Scanner(text, max_depth).run();
}

}  // namespace ovik::toml_nesting
