#include "announce/store.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace announce {

namespace fs = std::filesystem;

fs::path notified_path(const std::optional<fs::path>& data_dir) {
    return data_dir.value_or(fs::path(".")) / kNotifiedFile;
}

std::vector<std::string> notified_ids(const fs::path& store) {
    auto text = util::read_text_file(store);
    if (!text) return {};
    auto value = util::json::parse(*text);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& element : *value) {
        if (!element.is_string()) return {};
        ids.push_back(element.get<std::string>());
    }
    return ids;
}

void remember_notified(const fs::path& store, const std::vector<std::string>& ids) {
    std::error_code ec;
    if (store.has_parent_path()) fs::create_directories(store.parent_path(), ec);
    // A file that exists keeps its permission bits, as if it had been rewritten in place.
    struct stat old {};
    const bool existed = ::stat(store.c_str(), &old) == 0;
    const std::string text = nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!util::write_file_atomic(store, util::as_bytes(text))) return;
    if (existed) ::chmod(store.c_str(), old.st_mode & 07777);
}

}  // namespace announce
