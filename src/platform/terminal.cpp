/*
 * Answers questions about the terminal and reads keys in raw mode. RawTerminal switches standard
 * input to raw mode and restores it. read_key takes bytes through read_byte, which polls before it
 * reads, so a timeout never blocks, and it passes escape sequences on to escape_key. screen_frame
 * only builds text for the caller to write.
 */
#include "platform/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace ovik::platform {

namespace {

std::optional<winsize> window_size(FILE* stream)
{
    winsize size{};
    // A size with zero columns counts as no size, so terminal_columns falls back to COLUMNS.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size;
}

// One byte within `timeout_ms`; nothing on timeout or a signal, -1 at the end of input.
std::optional<int> read_byte(int timeout_ms)
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    // Zero is a timeout and -1 a failed poll, such as one cut short by a signal; both read as no
    // byte.
    if (ready <= 0) return std::nullopt;
    unsigned char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n <= 0) return -1;
    return c;
}

// The rest of an escape sequence: arrows ("[A", "OA"), else a key we do not use.
Key escape_key()
{
    std::optional<int> next = read_byte(30);
    // If nothing follows Esc within 30 ms, the key was Esc itself rather than the start of a
    // sequence.
    if (!next || *next < 0) return {Key::Escape, {}};
    if (*next != '[' && *next != 'O') return {Key::Other, {}};
    std::optional<int> last;
    // Bytes 0x20 to 0x3F are a sequence's parameters and are skipped until its final byte: for Esc
    // "[1;5A" the loop passes "1;5" and stops at 'A', giving Up.
    do last = read_byte(30);
    while (last && *last >= 0 && *last >= 0x20 && *last < 0x40);
    if (last && *last == 'A') return {Key::Up, {}};
    if (last && *last == 'B') return {Key::Down, {}};
    return {Key::Other, {}};
}

}  // namespace

bool is_terminal(FILE* stream)
{
    return stream && isatty(fileno(stream)) == 1;
}

size_t terminal_columns(FILE* stream, const EnvLookup& env)
{
    if (auto size = window_size(stream)) return size->ws_col;
    if (auto columns = env("COLUMNS")) {
        size_t n = 0;
        auto [end, ec] = std::from_chars(columns->data(), columns->data() + columns->size(), n);
        // The whole value must be digits: "120" gives 120, while "120x" or an empty value falls
        // through to 0.
        if (ec == std::errc() && end == columns->data() + columns->size()) return n;
    }
    return 0;
}

size_t terminal_rows(FILE* stream)
{
    auto size = window_size(stream);
    return size ? size->ws_row : 0;
}

bool locale_is_utf8(const EnvLookup& env)
{
    // Only the first variable that is set and non-empty decides: LC_ALL=C with LANG=en_US.UTF-8
    // gives false.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto value = env(name);
        if (!value || value->empty()) continue;
        std::string lower;
        for (char c : *value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
    return false;
}

std::string screen_frame(const std::vector<std::string>& lines)
{
    std::string frame = "\x1b[H";
    // The last line ends without a newline, so a frame as tall as the screen does not scroll it.
    for (size_t i = 0; i < lines.size(); ++i) frame += lines[i] + (i + 1 < lines.size() ? "\x1b[K\r\n" : "\x1b[K");
    return frame + "\x1b[J";
}

RawTerminal::RawTerminal(FILE* screen, bool alternate_screen) : screen_(screen), alternate_(alternate_screen)
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // With ISIG off, Ctrl-C arrives as byte 3 and read_key turns it into Interrupt; with ICRNL
    // off, Enter arrives as '\r'.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // active_ is set only when the mode was changed, so the destructor restores saved_ only then.
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    if (alternate_) std::fputs("\x1b[?1049h\x1b[H\x1b[2J", screen_);
    std::fputs("\x1b[?25l", screen_);
    std::fflush(screen_);
}

RawTerminal::~RawTerminal()
{
    std::fputs("\x1b[0m\x1b[?25h", screen_);
    if (alternate_) std::fputs("\x1b[?1049l", screen_);
    std::fflush(screen_);
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

std::optional<Key> RawTerminal::read_key(int timeout_ms) const
{
    std::optional<int> first = read_byte(timeout_ms);
    if (!first) return std::nullopt;
    int c = *first;
    if (c < 0 || c == 3 || c == 4) return Key{Key::Interrupt, {}};
    if (c == '\r' || c == '\n') return Key{Key::Enter, {}};
    if (c == 0x7F || c == 8) return Key{Key::Backspace, {}};
    if (c == 0x1B) return escape_key();
    if (c == 0x10) return Key{Key::Up, {}};  // Ctrl-P, Ctrl-N
    if (c == 0x0E) return Key{Key::Down, {}};
    if (c < 0x20) return Key{Key::Other, {}};
    std::string text(1, static_cast<char>(c));
    // The continuation bytes of a UTF-8 character follow at once.
    size_t more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The lead byte gives the count: 0xE2 is followed by 2 bytes; a character cut short by a 30 ms
    // gap is returned as far as it came.
    for (size_t i = 0; i < more; ++i) {
        std::optional<int> next = read_byte(30);
        if (!next || *next < 0) break;
        text += static_cast<char>(*next);
    }
    return Key{Key::Char, text};
}

}  // namespace ovik::platform
