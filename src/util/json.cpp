#include "util/json.hpp"

#include <cstdio>

namespace ovik {

std::string pretty_json(const ojson& value)
{
    // Invalid UTF-8 in stored text is replaced rather than aborting the output.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_json(const ojson& value)
{
    std::string text = pretty_json(value);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace ovik
