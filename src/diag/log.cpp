#include "diag/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "util/files.hpp"

namespace diag {

namespace {

constexpr std::uintmax_t kRotateAbove = 1024 * 1024;

// The stored log path. Its lock is a leaf: nothing else is taken under it,
// and callers may log while holding their own locks.
struct LogPath {
    std::mutex lock;
    std::optional<std::filesystem::path> path;
};

LogPath& stored() {
    static LogPath LOG_PATH;
    return LOG_PATH;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A log file we may write: a regular file of our own. A FIFO, device or a
// file planted by someone else is left alone.
bool is_own_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

int open_log(int dir_fd, const char* name) {
    // No symlink followed, never blocks on a FIFO, private to the user.
    int fd = ::openat(dir_fd, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0 && !is_own_file(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends one whole line, or nothing: a write that stops short is cut back so
// that the next line never starts glued to a fragment.
void append_line(int fd, std::string_view line) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (::ftruncate(fd, st.st_size) != 0) { /* nothing more to do */ }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Every process that logs to the folder takes the folder's flock for the size
// check, the rotation and the append, so concurrent rotations cannot move a
// fresh file over the generation another process has just rotated.
void append_to_file(const std::filesystem::path& path, std::string_view line) {
    int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    while (::flock(dir_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string name = path.filename().string();
    std::string previous = name + ".1";
    int fd = open_log(dir_fd, name.c_str());
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAbove) {
        ::close(fd);
        // A failed rotation is tried again with the next line.
        ::renameat(dir_fd, name.c_str(), dir_fd, previous.c_str());
        fd = open_log(dir_fd, name.c_str());
    }
    if (fd >= 0) {
        append_line(fd, line);
        ::close(fd);
    }
    ::close(dir_fd);  // releases the flock
}

// Appends `text` with every control character escaped (C0, DEL and the C1
// range as UTF-8 encodes it), so that whatever a message carries, a page's
// text for one, it stays on its own line and cannot pass for another.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto put_code = [&out](unsigned code) {
        const char escape[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0x0f]};
        out.append(escape, sizeof escape);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            put_code(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            put_code(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point now, std::string_view tag, std::string_view message) {
    using namespace std::chrono;
    auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) since_epoch = {};
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
    char time_text[48];
    std::snprintf(time_text, sizeof time_text, "epoch %lld.%03d", static_cast<long long>(seconds.count()),
                  static_cast<int>(millis));
    std::string line = time_text;
    line.reserve(line.size() + tag.size() + message.size() + 4);
    line += " [";
    append_escaped(line, tag);
    line += "] ";
    append_escaped(line, message);
    return line;
}

void log_str(std::string_view tag, std::string_view message) {
    std::string line = format_line(std::chrono::system_clock::now(), tag, message);
    line.push_back('\n');
    // Standard error first, before any lock, whether or not a file is open.
    write_all(STDERR_FILENO, line);

    LogPath& log = stored();
    std::lock_guard guard(log.lock);
    if (log.path) append_to_file(*log.path, line);
}

void log(std::string_view tag, std::string message) { log_str(tag, message); }

void report(std::string_view tag, std::string_view text) {
    std::string line;
    append_escaped(line, text);
    write_all(STDERR_FILENO, line + '\n');
    LogPath& log = stored();
    std::lock_guard guard(log.lock);
    if (log.path) append_to_file(*log.path, format_line(std::chrono::system_clock::now(), tag, text) + '\n');
}

void init(const std::filesystem::path& folder) {
    // The log tells what the user did with which token: only the user reads it.
    if (!util::make_private_dir(folder)) return;
    auto path = folder / "kavrelkey.log";
    {
        LogPath& log = stored();
        std::lock_guard guard(log.lock);
        log.path = path;
    }
    log_str("diag", "log opened: " + path.string());
}

std::optional<std::filesystem::path> log_path() {
    LogPath& log = stored();
    std::lock_guard guard(log.lock);
    return log.path;
}

}  // namespace diag
