#include "util/table.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

namespace ovik::text {

namespace {

std::string cell_text(const Column& column, std::string_view s)
{
    std::string out = column.escape ? escape_control(s) : std::string(s);
    if (column.cut == Cut::Ellipsis) out = shorten_ellipsis(out, column.width);
    else if (column.cut == Cut::Dots) out = shorten_dots(out, column.width);
    return column.pad ? pad_right(out, column.width) : out;
}

}  // namespace

std::string Table::row(std::initializer_list<std::string_view> cells) const
{
    if (cells.size() != columns_.size()) fail("table row of {} cells for {} columns", cells.size(), columns_.size());
    std::string out = boxed_ ? "| " : "";
    const std::string_view separator = boxed_ ? " | " : " ";
    size_t i = 0;
    for (std::string_view cell : cells) {
        if (i != 0) out += separator;
        out += cell_text(columns_[i++], cell);
    }
    return out + (boxed_ ? " |\n" : "\n");
}

std::string Table::border() const
{
    std::string out = "+";
    for (const Column& column : columns_) out += std::string(column.width + 2, '-') + "+";
    return out + "\n";
}

}  // namespace ovik::text
