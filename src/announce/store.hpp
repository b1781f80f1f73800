#pragma once
// The notified store: "announce_notified.json" in the application data folder,
// a JSON array of the ids that have already raised a desktop notification, in
// the order they were added. It is read anew for every check and rewritten
// whole for every change; one caller at a time.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace announce {

inline constexpr const char* kNotifiedFile = "announce_notified.json";

// The store in `data_dir`, or in the working folder when the data folder is unknown.
std::filesystem::path notified_path(const std::optional<std::filesystem::path>& data_dir);

// The stored ids, repeats included; empty when the file is missing,
// unreadable or anything but one array of strings.
std::vector<std::string> notified_ids(const std::filesystem::path& store);

// Makes `ids` the whole content of the store, creating its folder when
// needed. The new file replaces the old one by rename, so a crash leaves the
// old list or the new one, never a torn file. Failures are ignored.
void remember_notified(const std::filesystem::path& store, const std::vector<std::string>& ids);

}  // namespace announce
