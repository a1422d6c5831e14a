// A guard run before any TOML text reaches the parser: the parser recurses
// once per level of nesting, so a hostile file nested thousands of levels
// deep would overflow the stack instead of failing cleanly.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovik::toml_nesting {

// Deepest nesting any TOML document may have: segments of table headers and
// dotted keys plus open arrays and inline tables.
inline constexpr size_t kMaxDepth = 128;

// Throws Error "TOML parse error at line L, column C: ..." (the form of the
// parser's own errors) when `text` nests deeper than `max_depth`. Text that is
// not valid TOML passes when not too deep, for the parser to report.
void check(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace ovik::toml_nesting
