#pragma once
// File helpers shared by every module: whole-file reads, all-or-nothing
// writes, and the per-user folders the application keeps its files in.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace util {

namespace fs = std::filesystem;

// Errors name the step and the path ("open /x: No such file or directory");
// callers that word their own message get the system error through `cause`.
Result<Bytes> read_file(const fs::path& path, std::error_code* cause = nullptr);
Result<std::string> read_text_file(const fs::path& path);

// A file written under a fresh temporary name beside its destination, then
// flushed to disk and renamed over it by commit(): readers see the old file
// or the new one, never a truncated mix. Without a successful commit() the
// temporary file is removed. Large files start their writeback as they go, so
// that commit() does not wait for the whole file. Errors are the system's text.
class AtomicFile {
public:
    static Result<std::unique_ptr<AtomicFile>> create(const fs::path& destination,
                                                      std::error_code* cause = nullptr);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    Status write(const char* data, std::size_t n);
    Status write(std::span<const std::uint8_t> data) {
        return write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    // Gives the file `mode` (less the umask) before it takes the destination's
    // name, e.g. 0755 for a program that must never appear unexecutable.
    Status set_mode(unsigned mode);
    // Renames the file into place, then syncs the folder so the rename lasts.
    Status commit();

private:
    AtomicFile(int fd, std::string temp, fs::path destination);

    int fd_;
    std::string temp_;
    fs::path destination_;
    bool committed_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
};

// The whole of `data` through an AtomicFile. Errors: "{step} {path}: {reason}";
// `cause`, when given, receives the system error of a failed create.
Status write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data,
                         std::error_code* cause = nullptr);

// The user's home folder: HOME when set and not empty, else the account
// record's home directory; none when neither is known.
std::optional<fs::path> home_dir();

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; none without a home.
std::optional<fs::path> app_data_dir(const std::string& identifier);


// Makes `dir` (and missing parents) and keeps it private: the folder itself is
// 0700, tightened when it exists with wider bits. A symlink, a non-folder or a
// folder of another user is refused.
Status make_private_dir(const fs::path& dir);

// The XDG desktop folder, else ~/Desktop.
std::optional<fs::path> desktop_dir();

// The running program's file; none when /proc cannot tell. Once the file has
// been replaced (an installed update), this is the path of the new file.
std::optional<fs::path> executable_path();

// The folder holding the running executable; none when /proc cannot tell.
std::optional<fs::path> executable_dir();

// The process's private temporary folder: made once with mkdtemp (mode 0700)
// under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, and removed when the
// process exits. Every temporary file of the program (downloads, outputs that
// are not yet in place, files handed to viewers) lives in it.
namespace temp {

struct File {
    int fd;  // owned by the caller, open for reading and writing
    fs::path path;
};

Result<fs::path> dir();

// A new file in the folder, created exclusively (O_EXCL, no symlink
// followed, mode 0600). Its name is the last component of `name_hint`
// (e.g. "release.zip"), with a number added when that name is taken.
Result<File> create_file(std::string_view name_hint);

// A new private folder (0700) inside the folder.
Result<fs::path> make_subdir();

}  // namespace temp

}  // namespace util
