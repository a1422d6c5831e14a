// In-place edits of Codex's config.toml: the keys this program owns change where
// they stand; comments, layout, line ends and every other key keep their bytes.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>

namespace ovik::codex {

// The managed provider ids start with this; the prefix alone counts as one.
inline constexpr std::string_view kManagedPrefix = "ovik_api_";
bool is_managed_id(std::string_view key);

// `text` is the document without a byte-order mark, `current` its parse (still
// carrying source positions: moved, never copied), `desired` the table to reach.
// The two may differ only in the root keys "model", "model_reasoning_effort",
// "model_provider" and the managed entries of "model_providers". Returns the
// edited text, or nothing when the document gives those keys a shape that
// cannot be edited line by line (dotted keys, inline tables).
std::optional<std::string> edit_owned_keys(std::string_view text, const toml::table& current,
                                           const toml::table& desired);

}  // namespace ovik::codex
