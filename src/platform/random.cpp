#include "platform/random.hpp"

#include "util/error.hpp"

#include <cerrno>
#include <sys/random.h>

namespace ovik::platform {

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

}  // namespace ovik::platform
