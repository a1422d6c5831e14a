// Splitting text into lines the way Codex's JSON Lines files are read.
#pragma once

#include <string_view>

namespace ovik::text {

// Calls f(line) for every line of `text`: split at "\n", one "\r" before it
// dropped; the empty rest after a final "\n" is no line.
template <typename F>
void for_each_line(std::string_view text, F&& f)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            f(text.substr(pos));
            return;
        }
        size_t end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
        f(text.substr(pos, end - pos));
        pos = nl + 1;
    }
}

}  // namespace ovik::text
