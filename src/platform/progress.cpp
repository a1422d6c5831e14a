#include "platform/progress.hpp"

#include "platform/env.hpp"

#include <fmt/format.h>

#include <utility>

namespace ovik::platform {

namespace {

// Carriage return and "erase to end of line": the cursor ends where the line began.
constexpr const char* kEraseLine = "\r\x1b[K";

}  // namespace

Progress::Progress(std::string label, size_t total) : Progress(std::move(label), total, stderr, stderr_is_terminal()) {}

Progress::Progress(std::string label, size_t total, std::FILE* out, bool enabled)
    : label_(std::move(label)), total_(total), out_(out), enabled_(enabled && total > 1)
{
    draw();
}

Progress::~Progress()
{
    clear();
}

void Progress::advance()
{
    if (done_ < total_) ++done_;
    draw();
}

void Progress::clear()
{
    if (!drawn_) return;
    std::fputs(kEraseLine, out_);
    std::fflush(out_);
    drawn_ = false;
}

void Progress::draw()
{
    if (!enabled_) return;
    fmt::print(out_, "{}{} {}/{}", kEraseLine, label_, done_, total_);
    std::fflush(out_);
    drawn_ = true;
}

}  // namespace ovik::platform
