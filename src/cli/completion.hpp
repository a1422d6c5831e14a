// Shell completion: `completion SHELL` prints a small script for the shell,
// and the script asks the hidden `__complete` command what fits the word under
// the cursor. Commands and options come from the command tree, values (accounts,
// homes, session ids) from the store and the homes' databases, read only.
#pragma once

#include "cli/tree.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ovik::cli {

struct Candidate {
    std::string value;
    std::string description;
    // Offered only once something is typed (account ids would crowd the list of e-mails).
    bool needs_prefix = false;
    bool operator==(const Candidate&) const = default;
};

// What fits the last of `words` (the words after the program name): the
// candidates, or the shell's own file completion.
struct Completions {
    std::vector<Candidate> candidates;
    bool files = false;
};

// The values a kind of argument can take; may throw.
using ValueSource = std::function<std::vector<Candidate>(ValueKind)>;

// Candidates whose value starts with the last word, in the tree's order.
Completions complete_words(const Tree& tree, const std::vector<std::string>& words, const ValueSource& values);

// The saved accounts (e-mails and aliases, and ids once a word is typed),
// the home names, the session ids of every home and of their trash (or of
// the default home alone).
std::vector<Candidate> stored_values(ValueKind kind);

// `__complete WORD...`: one "value<TAB>description" line per candidate, or
// the line ":files". Prints nothing and returns normally on any failure.
void complete(const std::vector<std::string>& words);

// `completion SHELL`: the script for bash, zsh or fish.
std::string completion_script(const std::string& shell);
void print_completion_script(const std::string& shell);

}  // namespace ovik::cli
