/*
 * Decides whether an Accept-Encoding value allows one coding. It splits the value at commas,
 * lowercases and trims each name, and reads any q parameter through parse_weight as an integer in
 * thousandths. The first entry for the wanted coding and the first "*" entry are kept apart; the
 * named one wins, then "*", else false.
 */
#include "sync/accept_encoding.hpp"

#include "util/text.hpp"

#include <optional>
#include <string>

namespace ovik::sync {

namespace {

// A qvalue: "0" or "1", optionally with up to three decimals ("1" only with zeros).
std::optional<int> parse_weight(std::string_view v)
{
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    int whole = v[0] - '0';
    int thousandths = 0;
    if (v.size() > 1) {
        // The longest form is "0.xxx", five characters.
        if (v[1] != '.' || v.size() > 5) return std::nullopt;
        std::string_view digits = v.substr(2);
        for (size_t i = 0; i < 3; ++i) {
            // Missing decimals count as zeros: "0.5" reads as the digits 5, 0, 0 and gives 500.
            char c = i < digits.size() ? digits[i] : '0';
            if (c < '0' || c > '9') return std::nullopt;
            thousandths = thousandths * 10 + (c - '0');
        }
    }
    // Keeps weights at or below 1: "1.001" would give 1001 and is refused.
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

}  // namespace

bool accepts_coding(std::string_view accept_encoding, std::string_view coding)
{
    std::string wanted = text::ascii_lower(coding);
    std::optional<bool> named, any;
    while (!accept_encoding.empty()) {
        size_t comma = accept_encoding.find(',');
        std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);

        size_t semicolon = element.find(';');
        std::string name = text::ascii_lower(text::trim(element.substr(0, semicolon)));
        if (name.empty()) continue;
        bool allowed = true;
        while (semicolon != std::string_view::npos) {
            element.remove_prefix(semicolon + 1);
            semicolon = element.find(';');
            std::string param = text::trim(element.substr(0, semicolon));
            size_t eq = param.find('=');
            if (text::ascii_lower(text::trim(param.substr(0, eq))) != "q") continue;
            // A "q" with no "=" is parsed as an empty weight and so refuses the entry.
            auto weight = parse_weight(eq == std::string::npos ? "" : text::trim(param.substr(eq + 1)));
            // A later q in the same entry overrides an earlier one; "q=0.000" gives 0 and refuses.
            allowed = weight && *weight > 0;
        }
        // The first entry for a name counts.
        if (name == wanted && !named) named = allowed;
        else if (name == "*" && !any) any = allowed;
    }
    // Example: "gzip, *;q=0" asked for "zstd" leaves named empty and any false, so the result is
    // false.
    return named.value_or(any.value_or(false));
}

}  // namespace ovik::sync
