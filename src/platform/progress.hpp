// A one-line progress indicator ("quota 3/12") on standard error for work over
// several items. It draws only when standard error is a terminal, so piped or
// captured output never sees it, and it erases its line when done.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ovik::platform {

class Progress {
public:
    // Active when `out` is a terminal and there is more than one item.
    Progress(std::string label, size_t total);
    // For tests: draws to `out` when `enabled` (and total > 1).
    Progress(std::string label, size_t total, std::FILE* out, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more item done; redraws the line.
    void advance();
    // Erases the line (before printing other output); the next advance() draws it again.
    void clear();

private:
    void draw();

    std::string label_;
    size_t total_;
    size_t done_ = 0;
    std::FILE* out_;
    bool enabled_;
    bool drawn_ = false;
};

}  // namespace ovik::platform
