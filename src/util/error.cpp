/*
 * Writes an `Error`'s chain as text, either as the multi-line report that `main()` prints or as a
 * single line. The outermost message comes first, and each cause follows it.
 */
#include "util/error.hpp"

#include "util/text.hpp"

#include <cerrno>
#include <cstring>

namespace ovik {

namespace {

// Continuation lines of a multi-line cause are indented under its first line.
// Messages can quote what files and servers said: their control characters are escaped.
void append_indented(std::string& out, const std::string& raw, const std::string& indent)
{
    const std::string text = text::escape_control_lines(raw);
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t nl = text.find('\n', start);
        // A newline at the end of the text produces one more empty line.
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!first) out += indent;
        out += line;
        out += '\n';
        first = false;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

}  // namespace

std::string Error::report() const
{
    std::string out = "Error: ";
    // `chain_` is never empty, because the constructor pushes one message and `context` only
    // inserts, so `front()` always has a message to return.
    append_indented(out, chain_.front(), "");
    if (chain_.size() == 1) return out;
    out += "\nCaused by:\n";
    // A single cause is indented four spaces with no number. With two or more causes, each is
    // numbered from 0 and right-aligned to width 5, so "    0: " is seven characters wide,
    // matching the seven-space indent of continuation lines.
    if (chain_.size() == 2) {
        out += "    ";
        append_indented(out, chain_[1], "    ");
        return out;
    }
    for (size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain_[i], "       ");
    }
    return out;
}

std::string Error::one_line() const
{
    std::string out;
    // Unlike `report()`, control characters are not escaped here.
    for (const std::string& part : chain_) out += (out.empty() ? "" : ": ") + part;
    return out;
}

std::string top_message(const std::exception& e)
{
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->message();
    return e.what();
}

Error os_error(int errnum)
{
    // Uses the wording the platform gives for `errnum`.
    return Error(std::strerror(errnum));
}

Error last_os_error()
{
    return os_error(errno);
}

}  // namespace ovik
