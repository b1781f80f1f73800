#pragma once
// The file work of the commands: reads that accept only regular files and
// stop at the size the file had when opened, copies that replace their
// destination whole, and files in the process's private temporary folder.
// Failures carry the command layer's text, "<system message> (os error N)".
#include <filesystem>
#include <span>
#include <string>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace commands {

namespace fs = std::filesystem;

std::string os_error_text(int err);

// Refuses a path holding a NUL byte, which no system call could name.
util::Result<fs::path> checked_path(const std::string& text);

// The whole of a regular file, at most the size it had when opened; a FIFO or
// a device is refused without being read.
util::Result<util::Bytes> read_regular_file(const fs::path& path);

// Copies `src` (a regular file, or a link to one) to a fresh file beside `dst`,
// syncs it and renames it over `dst`: a failed or short copy leaves `dst` as it was.
util::Status copy_file_replacing(const fs::path& src, const fs::path& dst);

// Writes `name` in the private temporary folder: a fresh exclusive file
// renamed into place, so no link planted under that name is followed.
util::Result<fs::path> write_private_temp(const std::string& name, std::span<const std::uint8_t> data);

}  // namespace commands
