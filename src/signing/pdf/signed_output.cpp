#include "signing/pdf/signed_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace signing::pdf {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
// Writeback is started every this many bytes, so that commit()'s fsync does
// not wait for the whole file at the end.
constexpr std::uint64_t kWritebackWindow = 8 << 20;

std::string errno_text() { return std::strerror(errno); }

// Read once while the process is still single-threaded: umask() can only be
// read by setting it.
const mode_t kUmask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

// Calls `chunk(data, n)` for each piece of [0, size) of `fd`, read in fixed
// chunks so memory stays flat whatever the file's size.
template <class Chunk>
util::Status read_chunks(int fd, std::uint64_t size, Chunk chunk) {
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size - at));
        ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail("read pdf: " + errno_text());
        if (n == 0) return util::fail("read pdf: the file shrank while it was being signed");
        if (auto s = chunk(buf.get(), static_cast<std::size_t>(n)); !s) return s;
        at += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

util::Result<std::unique_ptr<PendingOutput>> PendingOutput::create(const std::filesystem::path& destination) {
    std::filesystem::path dir = destination.has_parent_path() ? destination.parent_path() : ".";
    std::string tmpl = (dir / ("." + destination.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return util::fail(errno_text());
    ::fchmod(fd, 0666 & ~kUmask);
    return std::unique_ptr<PendingOutput>(new PendingOutput(fd, tmpl, destination));
}

PendingOutput::PendingOutput(int fd, std::string temp, std::filesystem::path destination)
    : fd_(fd), temp_(std::move(temp)), destination_(std::move(destination)) {}

PendingOutput::~PendingOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

util::Status PendingOutput::write(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return util::fail(errno_text());
        data += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
    }
    if (written_ - flushed_ >= kWritebackWindow) {
        ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return {};
}

util::Status PendingOutput::commit() {
    if (::fsync(fd_) != 0) return util::fail(errno_text());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return util::fail(errno_text());
    if (::rename(temp_.c_str(), destination_.c_str()) != 0) return util::fail(errno_text());
    committed_ = true;
    return {};
}

// The copy waits on the disk, the hash on the CPU; each holds one chunk.
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, Sha256& sha) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    util::Status hashed;
    std::thread hasher([&] {
        hashed = read_chunks(source, size, [&](const char* data, std::size_t n) -> util::Status {
            sha.update({reinterpret_cast<const std::uint8_t*>(data), n});
            return {};
        });
    });
    util::Status copied = read_chunks(source, size, [&](const char* data, std::size_t n) -> util::Status {
        if (auto w = out.write(data, n); !w) return util::fail("write: " + w.error());
        return {};
    });
    hasher.join();
    return copied ? hashed : copied;
}

}  // namespace signing::pdf
