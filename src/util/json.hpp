// Pretty JSON as every command prints it: two-space indentation, keys in
// insertion order, UTF-8 left unescaped.
#pragma once

#include "util/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <cstdio>
#include <string>

namespace ovik {

using ojson = nlohmann::ordered_json;

// The pretty text without a final newline.
std::string pretty_json(const ojson& value);
// Writes the pretty text and one newline to standard output.
void print_json(const ojson& value, std::FILE* out = stdout);

// A JSON array printed one element at a time, as it is produced: the text is
// exactly what print_json prints for the whole array.
class JsonArrayPrinter {
public:
    explicit JsonArrayPrinter(std::FILE* out = stdout) : out_(out) {}
    void add(const ojson& element);
    // Closes the array ("[]" when no element came) with its newline.
    void finish();

private:
    std::FILE* out_;
    bool any_ = false;
    std::string text_;
};

// The reader's message for a parse failure without the text it quotes
// ("last read: '…'"), which may be part of a token or key.
std::string json_error_message(const nlohmann::json::exception& e);
// nlohmann::json::parse, failing with an Error of that message.
nlohmann::json parse_json(const std::string& text);

// The member `key` of an object when it is a JSON string; nothing otherwise.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key);

// A member the document must have. The messages ("missing field `x`",
// "invalid type for `x`: expected a string") are what peers and users see.
template <typename Json>
const Json& required_member(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end()) fail("missing field `{}`", key);
    return *it;
}

template <typename Json>
std::string required_string_member(const Json& obj, const char* key)
{
    const Json& v = required_member(obj, key);
    if (!v.is_string()) fail("invalid type for `{}`: expected a string", key);
    return v.template get<std::string>();
}

// An optional value as itself or null.
template <typename T>
ojson json_or_null(const std::optional<T>& v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace ovik
