// The terminal a command draws on: whether a stream is one, its size, whether
// its locale takes UTF-8, and raw key input for the interactive views (live
// quota, the account picker). Raw mode is always undone: by the destructor on
// every way out, and the views read Ctrl-C as a key while it is on.
#pragma once

#include "platform/env.hpp"

#include <termios.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

bool is_terminal(FILE* stream);
// Columns of the terminal behind `stream`, else COLUMNS from `env`, else 0 (unknown).
size_t terminal_columns(FILE* stream, const EnvLookup& env);
size_t terminal_rows(FILE* stream);
// Whether the locale (LC_ALL, else LC_CTYPE, else LANG) names UTF-8.
bool locale_is_utf8(const EnvLookup& env);

// What redraws a full-screen view in place: each line over the old one, the
// rest of the old screen cleared.
std::string screen_frame(const std::vector<std::string>& lines);

// One key read in raw mode.
struct Key {
    enum Kind { Char, Enter, Escape, Up, Down, Backspace, Interrupt, Other } kind = Other;
    std::string text;  // the UTF-8 character of a Char
};

// The terminal on standard input without line editing, echo or signal keys
// until destroyed, when standard input is a terminal; the cursor is hidden on
// `screen` and shown again at the end. A full-screen view draws on the
// terminal's alternate screen, so the shell's screen comes back as it was.
class RawTerminal {
public:
    explicit RawTerminal(FILE* screen, bool alternate_screen = true);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    bool active() const { return active_; }
    // The next key, or nothing when `timeout_ms` passed (or a signal came) first;
    // an end of input reads as Interrupt.
    std::optional<Key> read_key(int timeout_ms) const;

private:
    FILE* screen_;
    bool alternate_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace ovik::platform
