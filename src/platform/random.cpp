#include "platform/random.hpp"

#include "util/error.hpp"

#include <cerrno>
#include <sys/random.h>

namespace ovik::platform {

namespace {

void fill_random(void* buffer, size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // Requests above 256 bytes may return fewer bytes; signals interrupt the wait.
        ssize_t n = getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string random_bytes(size_t n)
{
    std::string out(n, '\0');
    with_context("随机数生成失败", [&] { fill_random(out.data(), n); });
    return out;
}

}  // namespace ovik::platform
