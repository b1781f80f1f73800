#include "util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace util {
namespace {

std::string errno_text(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Read once while the process is still single-threaded: umask() can only be
// read by setting it.
const mode_t kUmask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// XDG base-directory variables count only when they hold an absolute path.
std::optional<std::string> xdg_env(const char* name) {
    auto v = env(name);
    if (v && v->front() != '/') return std::nullopt;
    return v;
}

// Reads XDG_DESKTOP_DIR from user-dirs.dirs ("$HOME/Desktop" style values).
std::optional<fs::path> xdg_user_dir(const fs::path& home, const std::string& key) {
    fs::path config = xdg_env("XDG_CONFIG_HOME").value_or((home / ".config").string());
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

Result<Bytes> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("open", path));
    Bytes out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = errno_text("read", path);
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

Status write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data, unsigned mode) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(errno_text("create", tmpl));
    if (::fchmod(fd, static_cast<mode_t>(mode) & ~kUmask) != 0) {
        auto err = errno_text("chmod", tmpl);
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(err);
    }
    auto abandon = [&](const std::string& err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(err);
    };
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno_text("write", path));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno_text("sync", path));
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return fail(errno_text("close", path));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        auto err = errno_text("rename", path);
        ::unlink(tmpl.c_str());
        return fail(err);
    }
    // The rename itself is durable only once the folder is on disk.
    if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

std::optional<fs::path> home_dir() {
    if (auto h = env("HOME")) return fs::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> app_data_dir(const std::string& identifier) {
    if (auto xdg = xdg_env("XDG_DATA_HOME")) return fs::path(*xdg) / identifier;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / identifier;
}

Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir", dir));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("open", dir));
    struct stat st {};
    bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // fchmod on the opened folder: a rename between the check and the change
    // cannot redirect it.
    if (ours && (st.st_mode & 0077) != 0) ours = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ours) return fail("folder " + dir.string() + " is not private to this user");
    return {};
}

Result<fs::path> private_temp_dir() {
    fs::path base = xdg_env("XDG_RUNTIME_DIR").value_or(env("TMPDIR").value_or("/tmp"));
    fs::path dir = base / ("kavrelkey-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir", dir));
    struct stat st {};
    // Refuse a folder someone else made for us, or one others can read.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
        return fail("temporary folder " + dir.string() + " is not private to this user");
    return dir;
}

std::optional<fs::path> desktop_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    if (auto d = xdg_user_dir(*home, "XDG_DESKTOP_DIR")) return d;
    return *home / "Desktop";
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec || exe.empty()) return std::nullopt;
    // The kernel marks a program file that was unlinked or renamed over while
    // running; the path itself then names its replacement.
    constexpr std::string_view replaced = " (deleted)";
    if (exe.ends_with(replaced)) exe.resize(exe.size() - replaced.size());
    return fs::path(exe);
}

std::optional<fs::path> executable_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

}  // namespace util
