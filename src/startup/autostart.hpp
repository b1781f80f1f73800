#pragma once
// Start at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default ~/.config), whose
// Exec line starts the program with its launch arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace autostart {

struct Entry {
    std::string identifier;               // names the .desktop file
    std::string name = "KavrelKey";       // shown by session managers
    std::filesystem::path executable;     // absolute path of the program
    std::vector<std::string> arguments = {"--minimized"};
};

// The entry's file; none when there is no home folder.
std::optional<std::filesystem::path> entry_path(const std::string& identifier);

// The Exec value: each word quoted and escaped as desktop entries require.
std::string exec_line(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

util::Status enable(const Entry& entry);
util::Status disable(const std::string& identifier);
bool is_enabled(const std::string& identifier);

}  // namespace autostart
