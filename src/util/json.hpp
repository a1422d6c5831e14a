// Pretty JSON as every command prints it: two-space indentation, keys in
// insertion order, UTF-8 left unescaped.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ovik {

using ojson = nlohmann::ordered_json;

// The pretty text without a final newline.
std::string pretty_json(const ojson& value);
// Writes the pretty text and one newline to standard output.
void print_json(const ojson& value);

// An optional value as itself or null.
template <typename T>
ojson json_or_null(const std::optional<T>& v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace ovik
