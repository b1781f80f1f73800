#include "diag/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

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
    static LogPath instance;
    return instance;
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

void append_to_file(const std::filesystem::path& path, std::string_view line) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kRotateAbove) {
        auto previous = path;
        previous.replace_extension("log.1");
        std::filesystem::rename(path, previous, ec);  // a failed rotation is tried again next line
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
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
    line.append(" [").append(tag).append("] ").append(message);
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

void init(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return;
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
