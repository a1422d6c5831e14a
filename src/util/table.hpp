// Plain-text tables, one line per row: each cell is escaped, cut and padded to
// its column, counting Unicode scalar values as text.hpp does, so every table
// of the program lines up its columns the same way.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::text {

// How a cell longer than its column is cut: not at all, shorten_ellipsis or shorten_dots.
enum class Cut { None, Ellipsis, Dots };

struct Column {
    size_t width = 0;
    Cut cut = Cut::None;
    bool pad = true;  // false for a last column that ends the line as it is
    bool escape = true;  // control characters escaped (before cutting): text from files and servers
};

class Table {
public:
    // Cells separated by a space; a boxed table frames them as "| a | b |".
    explicit Table(std::vector<Column> columns, bool boxed = false) : columns_(std::move(columns)), boxed_(boxed) {}

    // One line, "\n" included, from one cell per column.
    std::string row(std::initializer_list<std::string_view> cells) const;
    // A boxed table's rule: "+" and a run of "-" as wide as each framed cell.
    std::string border() const;

private:
    std::vector<Column> columns_;
    bool boxed_;
};

}  // namespace ovik::text
