// Reading a rollout's text, plain or zstd-compressed ("*.jsonl.zst"), in
// chunks: memory stays bounded by the chunk and the longest line, and a
// reader that stops early reads (and decompresses) no further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::session {

// The decompressed bytes of a rollout file. A compressed file that is
// corrupt or cut short throws Error ("corrupt zstd data: …", "truncated zstd
// data") at the point it is found; read failures throw the OS error.
class RolloutStream {
public:
    explicit RolloutStream(const std::filesystem::path& file);
    ~RolloutStream();
    RolloutStream(const RolloutStream&) = delete;
    RolloutStream& operator=(const RolloutStream&) = delete;

    // Up to `size` bytes into `out`; 0 only at the end of the text.
    size_t read(char* out, size_t size);

private:
    struct Zstd;
    std::FILE* file_ = nullptr;
    std::unique_ptr<Zstd> zstd_;
};

// Lines of a rollout: split at "\n" with one "\r" before it dropped; a last
// line without "\n" counts, the empty rest after a final "\n" does not.
class LineReader {
public:
    explicit LineReader(const std::filesystem::path& file) : stream_(file) {}

    // The next line, valid until the following call; nothing at the end.
    std::optional<std::string_view> next();
    // Decompressed bytes consumed so far (all of them once next() gave nothing).
    uint64_t bytes_read() const { return bytes_read_; }

private:
    bool fill();

    RolloutStream stream_;
    std::string buffer_;
    size_t pos_ = 0;
    bool eof_ = false;
    uint64_t bytes_read_ = 0;
};

// The decompressed size of a rollout (a plain file's size without reading it).
uint64_t rollout_content_size(const std::filesystem::path& file);

}  // namespace ovik::session
