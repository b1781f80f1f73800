#pragma once
// The names and file records of the encrypted tender upload: what the page,
// the progress events and the dated save folder call each chosen file.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ws_server {

// The last component of the path when it is a file name (decoded as UTF-8,
// invalid sequences replaced), otherwise "file".
std::string display_name(const std::filesystem::path& file);

// Today's UTC date as "YYYY_MM_DD" (a clock before the epoch counts as 0).
std::string today_folder(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The saved copies' names, one per chosen file, all distinct: a PDF's is
// the display name's stem with "_signed.pdf", any other file's is its
// detached signature "<display name>.p7s" (what is saved is a signature, not
// a PDF). A name taken by an earlier file gets "_2", "_3", ... before its
// extension.
std::vector<std::string> saved_copy_names(const std::vector<std::string>& files);

// The names the envelopes are uploaded under, one per chosen file: a PDF's
// is its display name with ".enc"; any other file's is its saved signature's
// name with ".enc" ("notes.txt.p7s.enc"), as that is what it carries.
std::vector<std::string> upload_names(const std::vector<std::string>& files);

// The "fileobjectlist" of the "begin" (finished false) and "finish" messages;
// each "encryptedname" is the file's upload name.
nlohmann::json file_object_list(const std::vector<std::string>& files, bool finished);

}  // namespace ws_server
