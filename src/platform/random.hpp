// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace ovik::platform {

// `n` bytes from the kernel's random source, waiting for it to be seeded at
// boot. Throws "随机数生成失败" over the OS error.
std::string random_bytes(size_t n);

}  // namespace ovik::platform
