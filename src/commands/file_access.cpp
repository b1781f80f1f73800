#include "commands/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.hpp"

namespace commands {
namespace {

std::unexpected<std::string> last_error() { return util::fail(os_error_text(errno)); }

// Closes the descriptor when the scope ends.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Opens without blocking (a FIFO with no writer would otherwise hold us) and
// gives the size of a regular file; anything else is refused.
util::Result<off_t> open_regular(const fs::path& path, Fd& out, const char* not_regular) {
    out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (out.fd < 0) return last_error();
    struct stat st {};
    if (::fstat(out.fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return util::fail(not_regular);
    return st.st_size;
}

// Reads up to `limit` bytes, fewer when the file ends first.
util::Status read_up_to(int fd, off_t limit, util::Bytes& out) {
    out.resize(static_cast<std::size_t>(limit));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return {};
}

util::Status write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        off += static_cast<std::size_t>(n);
    }
    return {};
}

// Creates a fresh file beside `dst`, lets `fill` write it, syncs it and
// renames it over `dst`; the fresh file is removed on any failure.
template <class Fill>
util::Status replace_with(const fs::path& dst, Fill fill) {
    fs::path dir = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
    std::string tmp = (dir / ("." + dst.filename().string() + ".XXXXXX")).string();
    Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (out.fd < 0) return last_error();
    util::Status done = fill(out.fd);
    if (done && ::fsync(out.fd) != 0) done = last_error();
    if (done && ::rename(tmp.c_str(), dst.c_str()) != 0) done = last_error();
    if (!done) ::unlink(tmp.c_str());
    return done;
}

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

util::Result<fs::path> checked_path(const std::string& text) {
    if (text.find('\0') != std::string::npos) return util::fail("file name contained an unexpected NUL byte");
    return fs::path(text);
}

util::Result<util::Bytes> read_regular_file(const fs::path& path) {
    Fd in(-1);
    auto size = open_regular(path, in, "the path is not a regular file");
    if (!size) return util::fail(size.error());
    util::Bytes out;
    if (auto read = read_up_to(in.fd, *size, out); !read) return util::fail(read.error());
    return out;
}

util::Status copy_file_replacing(const fs::path& src, const fs::path& dst) {
    Fd in(-1);
    auto size = open_regular(src, in, "the source path is neither a regular file nor a symlink to a regular file");
    if (!size) return util::fail(size.error());
    return replace_with(dst, [&](int out) -> util::Status {
        util::Bytes chunk;
        for (off_t left = *size; left > 0;) {
            if (auto read = read_up_to(in.fd, std::min<off_t>(left, 1 << 20), chunk); !read) return read;
            if (chunk.empty()) break;
            if (auto wrote = write_all(out, chunk); !wrote) return wrote;
            left -= static_cast<off_t>(chunk.size());
        }
        return {};
    });
}

util::Result<fs::path> write_private_temp(const std::string& name, std::span<const std::uint8_t> data) {
    auto dir = util::temp::dir();
    if (!dir) return util::fail(dir.error());
    fs::path path = *dir / name;
    auto written = replace_with(path, [&](int out) { return write_all(out, data); });
    if (!written) return util::fail(written.error());
    return path;
}

}  // namespace commands
