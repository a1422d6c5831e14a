// The manual page ovik.1 in roff, written from the command tree at build time
// (`ovik __man-page`), so every command and option in it matches --help.
#pragma once

#include "cli/tree.hpp"

#include <string>

namespace ovik::cli {

inline constexpr char kManPageCommand[] = "__man-page";

std::string man_page(const Tree& tree);
void print_man_page();

}  // namespace ovik::cli
