#pragma once
// File helpers shared by every module: whole-file reads, all-or-nothing
// writes, and the per-user folders the application keeps its files in.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace util {

namespace fs = std::filesystem;

Result<Bytes> read_file(const fs::path& path);
Result<std::string> read_text_file(const fs::path& path);

// Writes to a fresh temporary name in the same folder, flushes it to disk and
// renames it over `path`: readers see the old file or the new one, never a
// truncated mix. The file gets `mode` (less the umask) before it is renamed
// into place, and the folder is synced after. The temporary file is removed on
// any failure.
Status write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data, unsigned mode = 0666);

// The user's home folder: HOME when set and not empty, else the account
// record's home directory; none when neither is known.
std::optional<fs::path> home_dir();

// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>; none without a home.
std::optional<fs::path> app_data_dir(const std::string& identifier);

// Makes `dir` (and missing parents) and keeps it private: the folder itself is
// 0700, tightened when it exists with wider bits. A symlink, a non-folder or a
// folder of another user is refused.
Status make_private_dir(const fs::path& dir);

// A private per-user temporary folder (mode 0700), created on first use.
Result<fs::path> private_temp_dir();

// The XDG desktop folder, else ~/Desktop.
std::optional<fs::path> desktop_dir();

// The running program's file; none when /proc cannot tell. Once the file has
// been replaced (an installed update), this is the path of the new file.
std::optional<fs::path> executable_path();

// The folder holding the running executable; none when /proc cannot tell.
std::optional<fs::path> executable_dir();

}  // namespace util
