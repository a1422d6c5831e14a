// Commands about ovik itself: `completion`, `doctor`, and the hidden
// `__complete` (asked by the completion scripts) and `__man-page` (build time).
#pragma once

#include "cli/commands/record.hpp"

#include <vector>

namespace ovik::cli {

// `completion SHELL`
struct Completion {
    std::string shell;
    bool operator==(const Completion&) const = default;
};
// `doctor`
struct Doctor {
    bool json = false;
    bool operator==(const Doctor&) const = default;
};
// The hidden command behind the completion scripts: the words typed after the
// program name, the last one being the word under the cursor.
struct Complete {
    std::vector<std::string> words;
    bool operator==(const Complete&) const = default;
};
// The hidden command that writes the manual page at build time.
struct ManPage {
    bool operator==(const ManPage&) const = default;
};

void add_completion(Tree& tree);
void add_doctor(Tree& tree);

void handle(const Completion& c);
// The one handler whose findings, not only its errors, decide the exit status.
int handle(const Doctor& c, const platform::Context& ctx);
void handle(const Complete& c);
void handle(const ManPage&);

}  // namespace ovik::cli
