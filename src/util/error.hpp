// The program's one error type: a chain of messages, outermost first.
// Code throws `Error`; callers wrap with context; only main() prints the chain.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ovik {

class Error : public std::exception {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Adds an outer message; the previous outermost becomes its cause.
    Error& context(std::string message)
    {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }
    const char* what() const noexcept override { return chain_.front().c_str(); }

    // "Error: ..." with the "Caused by:" list, as main() writes it to stderr.
    std::string report() const;
    // The whole chain on one line, outermost first, joined by ": " (log lines, check results).
    std::string one_line() const;

private:
    std::vector<std::string> chain_;
};

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args)
{
    throw Error(fmt::format(f, std::forward<Args>(args)...));
}

// The outermost message of any exception (an Error's top message, else what()).
std::string top_message(const std::exception& e);

// An operating-system error with the platform's own wording (strerror).
Error os_error(int errnum);
// The current errno as an Error.
Error last_os_error();

// Runs f(); any error it throws gains `message` as its outer context.
// Foreign exceptions become the cause under `message`.
template <typename F>
auto with_context(const std::string& message, F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (Error& e) {
        e.context(message);
        throw;
    } catch (const std::exception& e) {
        Error wrapped(e.what());
        wrapped.context(message);
        throw wrapped;
    }
}

}  // namespace ovik
