// Plain-text tables, one line per row: each cell is escaped, cut and padded to
// its column, counting Unicode scalar values as text.hpp does, so every table
// of the program lines up its columns the same way in pipes and files. On a
// terminal a table counts display columns instead (wide characters take two,
// colour sequences none), so CJK and emoji line up on the screen.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::text {

// How a cell longer than its column is cut: not at all, shorten_ellipsis or shorten_dots.
enum class Cut { None, Ellipsis, Dots };
// What a width counts: Unicode scalar values (pipes, files) or terminal columns.
enum class Measure { Chars, Columns };

struct Column {
    size_t width = 0;
    Cut cut = Cut::None;
    bool pad = true;  // false for a last column that ends the line as it is
    bool escape = true;  // control characters escaped (before cutting): text from files and servers
};

class Table {
public:
    // Cells separated by a space; a boxed table frames them as "| a | b |".
    explicit Table(std::vector<Column> columns, bool boxed = false, Measure measure = Measure::Chars)
        : columns_(std::move(columns)), boxed_(boxed), measure_(measure)
    {
    }

    // One line, "\n" included, from one cell per column.
    std::string row(std::initializer_list<std::string_view> cells) const;
    std::string row(const std::vector<std::string>& cells) const;
    // A boxed table's rule: "+" and a run of "-" as wide as each framed cell.
    std::string border() const;

    // The characters a table of `columns` adds around its cells on one line.
    static size_t frame_width(size_t columns, bool boxed);

private:
    template <typename Cells>
    std::string line(const Cells& cells) const;

    std::vector<Column> columns_;
    bool boxed_;
    Measure measure_;
};

// Column widths that fit `budget` characters: each column gets its natural
// width, then the columns named in `shrink_order` give way in turn, down to
// their minimum, until the line fits (or none can give more).
std::vector<size_t> fit_widths(std::vector<size_t> natural, const std::vector<size_t>& minimum,
                               const std::vector<size_t>& shrink_order, size_t budget);

}  // namespace ovik::text
