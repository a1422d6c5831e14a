// The operating system's cryptographic random source.
#pragma once

#include <cstddef>

namespace ovik::platform {

// Fills `size` bytes from the kernel's random source, waiting for it to be
// seeded at boot. Throws the OS error.
void fill_random(void* buffer, size_t size);

}  // namespace ovik::platform
