/*
 * Reads files, replaces them atomically, finds the user's folders and the running program, and
 * hands out temporary files. An AtomicFile writes to a hidden temporary beside the destination:
 * create() opens it, write() fills it, and commit() syncs it and renames it into place, while
 * destruction without a commit deletes it. commit() closes the descriptor, so write() and
 * set_mode() must come before it. In temp, dir() makes one folder on first use, and create_file()
 * and make_subdir() work inside it.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

namespace util {
namespace {

// "what path: system text"; `cause`, when given, receives the system error itself.
std::string errno_text(const std::string& what, const fs::path& path, std::error_code* cause = nullptr) {
    // Saved first, because building the text below could change errno.
    int code = errno;
    if (cause != nullptr) *cause = std::error_code(code, std::generic_category());
    return what + " " + path.string() + ": " + std::strerror(code);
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
    // A variable set to nothing counts as unset, which also lets xdg_env look at front().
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
        // Requiring the '=' right after the key skips comment lines and longer keys.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // relative_path drops the slash after $HOME: joining home with "/Desktop" would otherwise
        // give "/Desktop" alone.
        if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

Result<Bytes> read_file(const fs::path& path, std::error_code* cause) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Kind::Io, errno_text("open", path, cause));
    Bytes out;
    struct stat st {};
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // reports size 0 is still read in full.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before close(), which may overwrite errno.
            auto err = errno_text("read", path, cause);
            ::close(fd);
            return fail(Kind::Io, err);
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

// Writeback is started every this many bytes, so that commit()'s fsync does
// not wait for the whole file at the end.
constexpr std::uint64_t kWritebackWindow = 8 << 20;

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const fs::path& destination, std::error_code* cause) {
    fs::path dir = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // Same folder as the destination, because rename() cannot move a file across file systems.
    // mkostemp writes the chosen name back into tmpl.
    std::string tmpl = (dir / ("." + destination.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        if (cause != nullptr) *cause = std::error_code(errno, std::generic_category());
        return fail(Kind::Io, std::strerror(errno));
    }
    // A file replaced keeps its permissions; a new one gets the usual ones.
    struct stat existing{};
    // mkostemp creates the file as 0600, so the mode must be set either way. With umask 022 a new
    // file gets 0666 & ~022 = 0644.
    const bool replaces = ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    ::fchmod(fd, replaces ? existing.st_mode & 07777 : 0666 & ~kUmask);
    return std::unique_ptr<AtomicFile>(new AtomicFile(fd, tmpl, destination));
}

AtomicFile::AtomicFile(int fd, std::string temp, fs::path destination)
    : fd_(fd), temp_(std::move(temp)), destination_(std::move(destination)) {}

// Covers every early exit: after a failed write or commit the temporary goes and the destination
// keeps its old content.
AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

Status AtomicFile::write(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(Kind::Io, std::strerror(errno));
        data += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
    }
    // Counts across calls, so small writes add up until 8 MiB are pending. The call starts
    // writeback without waiting, and its result is not needed: the fsync in commit() decides
    // whether the data is stored.
    if (written_ - flushed_ >= kWritebackWindow) {
        ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
    return {};
}

Status AtomicFile::set_mode(unsigned mode) {
    // fchmod does not apply the umask itself, unlike open(), so it is masked here: 0755 under
    // umask 027 gives 0750.
    if (::fchmod(fd_, static_cast<mode_t>(mode) & ~kUmask) != 0) return fail(Kind::Io, std::strerror(errno));
    return {};
}

Status AtomicFile::commit() {
    // The data must be on disk before the rename, or a crash could leave the destination name on
    // an incomplete file.
    if (::fsync(fd_) != 0) return fail(Kind::Io, std::strerror(errno));
    const int fd = fd_;
    // Cleared before close() so that the destructor does not close the same number again, even
    // when close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) return fail(Kind::Io, std::strerror(errno));
    if (::rename(temp_.c_str(), destination_.c_str()) != 0) return fail(Kind::Io, std::strerror(errno));
    committed_ = true;
    fs::path dir = destination_.has_parent_path() ? destination_.parent_path() : fs::path(".");
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

Status write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data, std::error_code* cause) {
    auto file = AtomicFile::create(path, cause);
    if (!file) return fail(file.error().context("create " + path.string()));
    // A failed write or commit returns at once, so errno still holds its cause.
    auto failed = [&](const char* step, const std::string& reason) {
        if (cause != nullptr) *cause = std::error_code(errno, std::generic_category());
        return fail(Kind::Io, step + (" " + path.string()) + ": " + reason);
    };
    if (auto s = (*file)->write(data); !s) return failed("write", s.error());
    if (auto s = (*file)->commit(); !s) return failed("commit", s.error());
    return {};
}

Status make_private_dir(const fs::path& dir) {
    std::error_code ec;
    // An error here is not checked: mkdir() then fails and reports it.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Kind::Io, errno_text("mkdir", dir));
    // An existing folder is accepted above, so it is examined here; O_NOFOLLOW refuses a symbolic
    // link as the last component.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Kind::Io, errno_text("open", dir));
    struct stat st {};
    // Another user's folder is refused outright, while one of ours with mode 0755 is tightened to
    // 0700 below.
    bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // fchmod on the opened folder: a rename between the check and the change
    // cannot redirect it.
    if (ours && (st.st_mode & 0077) != 0) ours = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ours) return fail(Kind::Io, "folder " + dir.string() + " is not private to this user");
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

std::optional<fs::path> desktop_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    if (auto d = xdg_user_dir(*home, "XDG_DESKTOP_DIR")) return d;
    // Used when user-dirs.dirs is absent or has no usable entry.
    return *home / "Desktop";
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec || exe.empty()) return std::nullopt;
    // The kernel marks a program file that was unlinked or renamed over while
    // running; the path itself then names its replacement.
    constexpr std::string_view replaced = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app".
    if (exe.ends_with(replaced)) exe.resize(exe.size() - replaced.size());
    return fs::path(exe);
}

std::optional<fs::path> executable_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

namespace temp {
namespace {

struct Folder {
    Result<fs::path> path = fail("not made");
    pid_t owner = 0;
};

Folder& folder() {
    static Folder f;
    return f;
}

// Removes the folder when the process that made it exits (not a forked child).
void remove_at_exit() {
    auto& f = folder();
    if (f.path && f.owner == ::getpid()) {
        std::error_code ec;
        fs::remove_all(*f.path, ec);
    }
}

Result<fs::path> make() {
    // Variables holding a relative path count as unset; the order is XDG_RUNTIME_DIR, TMPDIR, then
    // /tmp.
    fs::path base = xdg_env("XDG_RUNTIME_DIR").value_or(xdg_env("TMPDIR").value_or("/tmp"));
    std::string tmpl = (base / "kavrelkey-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(Kind::Io, errno_text("mkdtemp", tmpl));
    std::atexit(remove_at_exit);
    return fs::path(tmpl);
}

// Keeps the last path component, without characters that would make it
// hidden or another folder.
std::string plain_name(std::string_view hint) {
    if (auto slash = hint.rfind('/'); slash != std::string_view::npos) hint.remove_prefix(slash + 1);
    while (!hint.empty() && hint.front() == '.') hint.remove_prefix(1);
    // 200 bytes leave room for create_file()'s counter within the usual 255-byte limit. "a/.." has
    // nothing left here and becomes "file".
    std::string name(hint.substr(0, 200));
    return name.empty() ? "file" : name;
}

}  // namespace

Result<fs::path> dir() {
    static std::once_flag once;
    // Concurrent first callers wait for one outcome. A failure is kept too, so later calls return
    // the same error without another try.
    std::call_once(once, [] {
        folder().path = make();
        folder().owner = ::getpid();
    });
    return folder().path;
}

Result<File> create_file(std::string_view name_hint) {
    auto base = dir();
    if (!base) return fail(base.error());
    const std::string name = plain_name(name_hint);
    const auto dot = name.rfind('.');
    // "report.pdf" splits into "report" and ".pdf", so the second file is "report-1.pdf"; a name
    // without a dot takes the number at its end.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = stem.size() == name.size() ? "" : name.substr(stem.size());
    for (int n = 0; n < 1000; ++n) {
        fs::path path = *base / (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
        // O_EXCL makes the kernel test and create in one step, so two callers cannot get the same
        // file; an existing name, symbolic links included, gives EEXIST and leads to the next
        // number.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return File{fd, path};
        if (errno != EEXIST) return fail(Kind::Io, errno_text("create", path));
    }
    return fail(Kind::Io, "create " + (*base / name).string() + ": too many files of that name");
}

Result<fs::path> make_subdir() {
    auto base = dir();
    if (!base) return fail(base.error());
    // mkdtemp picks an unused name, so each call gets a new folder of its own.
    std::string tmpl = (*base / "d-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(Kind::Io, errno_text("mkdtemp", tmpl));
    return fs::path(tmpl);
}

}  // namespace temp

}  // namespace util
