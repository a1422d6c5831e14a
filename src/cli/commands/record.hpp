// What the command records of every family are made of. A record holds a
// command's arguments exactly as typed (defaults filled in); commands of the
// same shape share one (`list` and `account list`).
#pragma once

#include "platform/context.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace ovik::cli {

using Path = std::filesystem::path;
using Text = std::optional<std::string>;

class Tree;

}  // namespace ovik::cli
