#include "util/json.hpp"

#include "util/error.hpp"

#include <cstdio>

namespace ovik {

std::string pretty_json(const ojson& value)
{
    // Invalid UTF-8 in stored text is replaced rather than aborting the output.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_error_message(const nlohmann::json::exception& e)
{
    std::string message = e.what();
    return message.substr(0, message.find("; last read:"));
}

nlohmann::json parse_json(const std::string& text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Error(json_error_message(e));
    }
}

std::optional<std::string> string_member(const nlohmann::json& value, const char* key)
{
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void print_json(const ojson& value, std::FILE* out)
{
    std::string text = pretty_json(value);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
}

void JsonArrayPrinter::add(const ojson& element)
{
    text_ = any_ ? ",\n  " : "[\n  ";
    any_ = true;
    // Strings hold their line feeds escaped: every one in the text breaks a
    // line, and the element's lines sit one level deeper in the array.
    std::string element_text = pretty_json(element);
    size_t from = 0;
    for (size_t at; (at = element_text.find('\n', from)) != std::string::npos; from = at + 1) {
        text_.append(element_text, from, at + 1 - from);
        text_ += "  ";
    }
    text_.append(element_text, from);
    std::fwrite(text_.data(), 1, text_.size(), out_);
}

void JsonArrayPrinter::finish()
{
    const char* end = any_ ? "\n]\n" : "[]\n";
    std::fputs(end, out_);
}

}  // namespace ovik
