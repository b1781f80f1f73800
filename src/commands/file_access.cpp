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

// Lets `fill` write a util::AtomicFile beside `dst` and commits it over
// `dst`; on any failure the fresh file goes and `dst` stays as it was. The
// file keeps mode 0600 (the private temporary files must). A failed step
// returns at once, so errno still holds its cause for the command's text.
template <class Fill>
util::Status replace_with(const fs::path& dst, Fill fill) {
    std::error_code cause;
    auto file = util::AtomicFile::create(dst, &cause);
    if (!file) return util::fail(os_error_text(cause.value()));
    if (auto mode = (*file)->set_mode(0600); !mode) return last_error();
    if (auto filled = fill(**file); !filled) return filled;
    if (auto committed = (*file)->commit(); !committed) return last_error();
    return {};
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
    return replace_with(dst, [&](util::AtomicFile& out) -> util::Status {
        util::Bytes chunk;
        for (off_t left = *size; left > 0;) {
            if (auto read = read_up_to(in.fd, std::min<off_t>(left, 1 << 20), chunk); !read) return read;
            if (chunk.empty()) break;
            if (auto wrote = out.write(chunk); !wrote) return last_error();
            left -= static_cast<off_t>(chunk.size());
        }
        return {};
    });
}

util::Result<fs::path> write_private_temp(const std::string& name, std::span<const std::uint8_t> data) {
    auto dir = util::temp::dir();
    if (!dir) return util::fail(dir.error());
    fs::path path = *dir / name;
    auto written = replace_with(path, [&](util::AtomicFile& out) -> util::Status {
        if (auto wrote = out.write(data); !wrote) return last_error();
        return {};
    });
    if (!written) return util::fail(written.error());
    return path;
}

}  // namespace commands
