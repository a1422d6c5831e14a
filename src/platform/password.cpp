#include "platform/password.hpp"

#include "platform/interrupt.hpp"
#include "util/error.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>

namespace ovik::platform {

namespace {

// The terminal with echo off until destroyed.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) : fd_(fd)
    {
        if (tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        restore_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~QuietTerminal()
    {
        if (restore_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    int fd_;
    termios saved_{};
    bool restore_ = false;
};

void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void drop_final_line_break(std::string& text)
{
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
}

}  // namespace

std::string prompt_password(const std::string& prompt)
{
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail("没有可输入密码的终端，请用 --password-stdin 从标准输入传入密码");
    std::string answer;
    bool complete = false;
    std::optional<int> interrupted;
    {
        // Ctrl-C while echo is off must not leave the terminal silent: the
        // signal is noted, echo put back, and only then does it end ovik.
        InterruptLatch latch;
        QuietTerminal quiet(fd);
        write_all(fd, prompt);
        char c = 0;
        while (!(interrupted = latch.signal())) {
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (c == '\n') {
                complete = true;
                break;
            }
            answer.push_back(c);
        }
        if (interrupted) write_all(fd, "\n");
    }
    ::close(fd);
    if (interrupted) std::raise(*interrupted);
    if (!complete) fail("读取密码失败");
    drop_final_line_break(answer);
    return answer;
}

std::string read_password_from_stdin()
{
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    drop_final_line_break(text);
    return text;
}

}  // namespace ovik::platform
