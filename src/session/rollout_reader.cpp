/*
 * Gives rollout text as bytes through RolloutStream, which reads a plain file with fread or passes
 * a compressed one through a zstd streaming decompressor. LineReader splits that text into lines
 * over one buffer with a read position, compacting the buffer before each refill. A line view is
 * therefore valid only until next() is called again. rollout_content_size gets a plain file's size
 * from the file system and a compressed file's by decompressing all of it.
 */
#include "session/rollout_reader.hpp"

#include "platform/files.hpp"

#include "session/rollout_files.hpp"
#include "util/error.hpp"

#include <zstd.h>

#include <vector>

namespace fs = std::filesystem;

namespace ovik::session {

namespace {

constexpr size_t read_chunk = 64 * 1024;

}  // namespace

// `in` holds raw file bytes and `input` marks the unused part of them. `seen_input` tells an empty
// file from one that has ended, and `file_done` is set after a short read.
struct RolloutStream::Zstd {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    std::vector<char> in = std::vector<char>(ZSTD_DStreamInSize());
    // Starts empty, so the first read() fills it from the file.
    ZSTD_inBuffer input{in.data(), 0, 0};
    // 0 once a frame is complete; more input is needed otherwise.
    size_t pending = 0;
    bool seen_input = false;
    bool file_done = false;
    ~Zstd() { ZSTD_freeDCtx(ctx); }
};

RolloutStream::RolloutStream(const fs::path& file)
{
    // A FIFO or device under a rollout's name must not hang or flood the reader.
    file_ = platform::open_regular_file(file);
    if (is_compressed_rollout(file)) {
        zstd_ = std::make_unique<Zstd>();
        if (!zstd_->ctx) throw Error("out of memory");
    }
}

RolloutStream::~RolloutStream()
{
    if (file_) std::fclose(file_);
}

size_t RolloutStream::read(char* out, size_t size)
{
    if (!zstd_) {
        size_t n = std::fread(out, 1, size, file_);
        if (n < size && std::ferror(file_)) throw last_os_error();
        return n;
    }
    Zstd& z = *zstd_;
    ZSTD_outBuffer output{out, size, 0};
    // Loops until at least one byte comes out, because a decompress call can take input and give
    // nothing, for example while it reads a frame header. It returns 0 only when the file is used
    // up and the last frame is complete.
    while (output.pos == 0) {
        if (z.input.pos == z.input.size && !z.file_done) {
            size_t n = std::fread(z.in.data(), 1, z.in.size(), file_);
            if (n < z.in.size()) {
                if (std::ferror(file_)) throw last_os_error();
                z.file_done = true;
            }
            z.input = ZSTD_inBuffer{z.in.data(), n, 0};
            if (n > 0) z.seen_input = true;
        }
        bool input_left = z.input.pos < z.input.size;
        if (!input_left && z.file_done) {
            // An empty compressed file counts as cut short, not as empty text.
            if (!z.seen_input) throw Error("truncated zstd data");
            // pending 0 means the last frame ended cleanly. If the file ends inside a frame, the
            // call below makes no progress and throws "truncated".
            if (z.pending == 0) return 0;
        }
        size_t in_before = z.input.pos;
        size_t rc = ZSTD_decompressStream(z.ctx, &output, &z.input);
        if (ZSTD_isError(rc)) throw Error(std::string("corrupt zstd data: ") + ZSTD_getErrorName(rc));
        z.pending = rc;
        // Nothing taken and nothing given: the data ends inside a frame (or
        // is malformed); stopping here is what keeps the read finite.
        if (output.pos == 0 && z.input.pos == in_before && (z.file_done || input_left))
            throw Error(z.file_done && !input_left ? "truncated zstd data" : "corrupt zstd data: no progress");
    }
    return output.pos;
}

bool LineReader::fill()
{
    if (eof_) return false;
    if (pos_ > 0) {
        // Drops the bytes already handed out, so the buffer holds only unread text. A line longer
        // than one chunk grows the buffer chunk by chunk until its "\n" arrives.
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    size_t old = buffer_.size();
    buffer_.resize(old + read_chunk);
    size_t n = stream_.read(buffer_.data() + old, read_chunk);
    buffer_.resize(old + n);
    bytes_read_ += n;
    // eof_ is set only when read() returns 0. After that, fill() returns false without touching
    // the stream.
    if (n == 0) eof_ = true;
    return n > 0;
}

std::optional<std::string_view> LineReader::next()
{
    // Saves searching the same bytes again after each refill. Example: 100 unread bytes with no
    // "\n" give scanned 100. fill() moves them to the front and sets pos_ to 0, so the next search
    // starts at byte 100.
    size_t scanned = 0;  // bytes after pos_ already known to hold no "\n"
    for (;;) {
        size_t nl = buffer_.find('\n', pos_ + scanned);
        if (nl != std::string::npos) {
            std::string_view line(buffer_.data() + pos_, nl - pos_);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos_ = nl + 1;
            return line;
        }
        scanned = buffer_.size() - pos_;
        if (!fill()) {
            // Text ending in "\n" leaves nothing here, so no empty last line is returned.
            if (pos_ >= buffer_.size()) return std::nullopt;
            std::string_view line(buffer_.data() + pos_, buffer_.size() - pos_);
            pos_ = buffer_.size();
            return line;
        }
    }
}

uint64_t rollout_content_size(const fs::path& file)
{
    if (!is_compressed_rollout(file)) {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (ec) throw os_error(ec.value());
        return size;
    }
    RolloutStream stream(file);
    std::vector<char> buf(read_chunk);
    uint64_t total = 0;
    while (size_t n = stream.read(buf.data(), buf.size())) total += n;
    return total;
}

}  // namespace ovik::session
