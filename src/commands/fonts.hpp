#pragma once
// The font families installed here that can write Mongolian Cyrillic (a face
// with glyphs for both U+04E8 and U+04AE), listed once per process.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commands/answer.hpp"

namespace commands {

// Folders searched: fontconfig's configured font folders; when fontconfig
// names none, /usr/share/fonts, /usr/local/share/fonts, $XDG_DATA_HOME/fonts
// (default ~/.local/share/fonts) and ~/.fonts.
std::vector<std::filesystem::path> font_folders();

// Adds the family names found in one folder tree; folders deeper than 4
// below the root are not listed, links to folders are followed.
void scan_font_dir(const std::filesystem::path& dir, std::set<std::string>& families, std::uint8_t depth);

// Scans `folders` in order; the names sorted by their bytes, each once.
std::vector<std::string> init_font_families(const std::vector<std::filesystem::path>& folders);

// The process-wide list, built on first use from font_folders(); a caller
// arriving while another builds it waits for that build.
const std::vector<std::string>& font_families();

// Body of the worker job behind `get_fonts`: a copy of the list as a JSON array.
Answer get_fonts_blocking();

}  // namespace commands
