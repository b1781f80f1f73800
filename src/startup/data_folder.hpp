#pragma once
// The data folder is trusted as a whole or not at all. Everything the program
// keeps there (the saved stamp that goes on signed PDFs, the lock, logs, the
// CRL cache, WebKit's storage) is safe only while no other account could have
// put it there: the folder must be this user's own and writable by no one
// else. One that is not is refused before anything is read from it or
// written into it, and the program stops with a line saying what to do.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace run {

// Makes the folder (0700) when it is missing, then checks it: a folder that
// is not a directory of this user, or that the group or others may write,
// fails with data_folder_refusal(dir). No folder known (no home) passes, as
// does one that cannot be made: the program then keeps nothing.
util::Status check_data_folder(const std::optional<std::filesystem::path>& dir);

// The user's text: what is wrong with the folder and what to do about it.
std::string data_folder_refusal(const std::filesystem::path& dir);

}  // namespace run
