#pragma once
// Driver discovery: the ordered list of PKCS#11 driver files shipped with the
// application, found beside the executable and in its driver folders. It only
// inspects the file system; no driver is loaded here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pkcs11 {

// Drivers under the folder holding the running executable. When that folder
// cannot be determined the list is empty: drivers are never looked for in the
// current working folder. While keep_driver_list(true) holds, the answer
// is the last listing, made again only after driver_folders_changed().
std::vector<std::filesystem::path> bundled_driver_paths();

// The search folders under the executable's folder whose entries make the
// list, in search order; empty when that folder cannot be determined.
std::vector<std::filesystem::path> driver_search_folders();

// For a program that watches driver_search_folders() (and tells of every
// change in them through driver_folders_changed()): from now on the folders
// are listed once and then only after a change, rather than on every token
// poll; keep_driver_list(false) goes back to listing them every time. Any
// thread.
void keep_driver_list(bool keep);
void driver_folders_changed();

// Drivers under a base folder: the known file names in each search folder
// ("", "resources", "../Resources", "pkcs11-drivers",
// "resources/pkcs11-drivers", "../Resources/pkcs11-drivers"), then the
// listing of the three driver folders, in the order the file system gives.
std::vector<std::filesystem::path> driver_paths_under(const std::filesystem::path& base);

// Appends the candidate when it exists, its name holds no exclusion word
// (any letter case), its extension is exactly "so", and no listed path has
// the same file name.
void add_driver_candidate(const std::filesystem::path& candidate, std::vector<std::filesystem::path>& list);

// The driver files a token record may name: bundled_driver_paths() unless a
// program replaces the list (tests name their own drivers). Set once, before
// any token is used.
using DriverList = std::function<std::vector<std::filesystem::path>()>;
void set_driver_list(DriverList list);
// The list in force now.
std::vector<std::filesystem::path> listed_drivers();

// The listed driver whose path text is exactly `requested` (a record's
// driver_path, which may come from a page); none for any other text, so
// that no file outside the installation's drivers is ever loaded for a token.
std::optional<std::filesystem::path> listed_driver(const std::string& requested);

}  // namespace pkcs11
