/*
 * Builds table lines: line pairs each cell with its Column, runs it through cell_text or
 * screen_cell_text according to the table's Measure, and joins the results with a space or the
 * boxed frame. Each cell is escaped, then cut, then padded, so widths count the text as it is
 * printed.
 */
#include "util/table.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace ovik::text {

namespace {

std::string cell_text(const Column& column, std::string_view s)
{
    // Escaping comes before cutting, so a control character takes the width of its printed escape.
    std::string out = column.escape ? escape_control(s) : std::string(s);
    if (column.cut == Cut::Ellipsis) out = shorten_ellipsis(out, column.width);
    else if (column.cut == Cut::Dots) out = shorten_dots(out, column.width);
    return column.pad ? pad_right(out, column.width) : out;
}

// The same in terminal columns; "…" is the terminal's one cut.
std::string screen_cell_text(const Column& column, std::string_view s)
{
    std::string out = column.escape ? escape_control(s) : std::string(s);
    if (column.cut != Cut::None) out = shorten_ellipsis_width(out, column.width);
    return column.pad ? pad_right_width(out, column.width) : out;
}

}  // namespace

template <typename Cells>
std::string Table::line(const Cells& cells) const
{
    // A row with the wrong number of cells fails rather than printing a shifted line.
    if (cells.size() != columns_.size()) fail("table row of {} cells for {} columns", cells.size(), columns_.size());
    std::string out = boxed_ ? "| " : "";
    const std::string_view separator = boxed_ ? " | " : " ";
    size_t i = 0;
    for (std::string_view cell : cells) {
        if (i != 0) out += separator;
        const Column& column = columns_[i++];
        out += measure_ == Measure::Columns ? screen_cell_text(column, cell) : cell_text(column, cell);
    }
    return out + (boxed_ ? " |\n" : "\n");
}

std::string Table::row(std::initializer_list<std::string_view> cells) const
{
    return line(cells);
}

std::string Table::row(const std::vector<std::string>& cells) const
{
    return line(cells);
}

size_t Table::frame_width(size_t columns, bool boxed)
{
    if (columns == 0) return 0;
    // Boxed, three columns "| a | b | c |" add 2 + 3 + 3 + 2 = 10 = 3*3+1 characters; unboxed they
    // add only the two separating spaces.
    return boxed ? 3 * columns + 1 : columns - 1;
}

std::vector<size_t> fit_widths(std::vector<size_t> natural, const std::vector<size_t>& minimum,
                               const std::vector<size_t>& shrink_order, size_t budget)
{
    size_t total = 0;
    for (size_t w : natural) total += w;
    for (size_t i : shrink_order) {
        if (total <= budget) break;
        // The floor keeps the subtraction from wrapping when a minimum exceeds the natural width.
        // Example: natural {10, 20}, minimum {5, 8}, order {1, 0}, budget 15: column 1 gives 12
        // (total 18), then column 0 gives 3, so the result is {7, 8}.
        size_t floor = std::min(minimum[i], natural[i]);
        size_t give = std::min(natural[i] - floor, total - budget);
        natural[i] -= give;
        total -= give;
    }
    return natural;
}

std::string Table::border() const
{
    std::string out = "+";
    for (const Column& column : columns_) out += std::string(column.width + 2, '-') + "+";
    return out + "\n";
}

}  // namespace ovik::text
