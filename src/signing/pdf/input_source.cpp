/*
 * Serves reads, seeks and line searches from one cached block of an open file descriptor. The
 * position is kept here and advances with each read; load brings in the aligned block around an
 * offset, and read and findAndSkipNextEOL call it before touching the cache. Seeking just moves
 * the position and does no input.
 */
#include "signing/pdf/input_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace signing::pdf {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
}

PreadInputSource::PreadInputSource(int fd, qpdf_offset_t size, std::string name)
    : fd_(fd), size_(size), name_(std::move(name)), block_(kBlock) {}

bool PreadInputSource::load(qpdf_offset_t offset) {
    if (offset >= block_start_ && offset < block_start_ + static_cast<qpdf_offset_t>(block_len_)) return true;
    if (offset < 0 || offset >= size_) return false;
    // Blocks start at multiples of 65536: offset 70000 loads the block at 65536 and lies 4464
    // bytes into it.
    const qpdf_offset_t start = offset - offset % static_cast<qpdf_offset_t>(kBlock);
    ssize_t n;
    do {
        n = ::pread(fd_, block_.data(), kBlock, static_cast<off_t>(start));
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(name_ + ": read: " + std::strerror(errno));
    block_start_ = start;
    block_len_ = static_cast<std::size_t>(n);
    // A short read may stop before `offset`; false then tells the caller there is nothing to read
    // there.
    return offset < block_start_ + static_cast<qpdf_offset_t>(block_len_);
}

size_t PreadInputSource::read(char* buffer, size_t length) {
    last_offset = pos_;
    size_t done = 0;
    while (done < length && load(pos_)) {
        const std::size_t at = static_cast<std::size_t>(pos_ - block_start_);
        const std::size_t n = std::min(length - done, block_len_ - at);
        std::memcpy(buffer + done, block_.data() + at, n);
        done += n;
        pos_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
}

void PreadInputSource::seek(qpdf_offset_t offset, int whence) {
    qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size_;
    // A position past the end is accepted, and reads from there return 0.
    if (base + offset < 0) throw std::runtime_error(name_ + ": seek before the start of the file");
    pos_ = base + offset;
}

// Moves past the next end of line and any further CR/LF characters; answers
// where that end of line began (the end of the file when there is none).
qpdf_offset_t PreadInputSource::findAndSkipNextEOL() {
    while (load(pos_)) {
        const char* begin = block_.data() + (pos_ - block_start_);
        const char* end = block_.data() + block_len_;
        const char* eol = std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; });
        pos_ += eol - begin;
        // This block has no end of line; pos_ now stands at its end, so load fetches the following
        // one.
        if (eol == end) continue;
        const qpdf_offset_t result = pos_;
        char ch;
        // Going through read lets a run of CR/LF cross a block border. For "ab", CR, LF, "cd"
        // searched from 0, the answer is 2 and the position ends at 4.
        while (read(&ch, 1) == 1) {
            if (ch != '\r' && ch != '\n') {
                unreadCh(ch);
                break;
            }
        }
        return result;
    }
    return pos_ = std::max(pos_, size_);
}

}  // namespace signing::pdf
