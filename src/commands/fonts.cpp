/*
 * Builds the list of font families by walking folders, opening the files whose extension looks
 * like a font and asking each face for its family name. font_folders picks the roots,
 * scan_font_dir recurses through them, and the names land in one std::set, from which
 * init_font_families makes a sorted vector without duplicates. A folder or file that cannot be
 * opened is skipped, so the scan reports no errors. font_families keeps the result for the life of
 * the process, so fonts installed later do not show until a restart.
 */
#include "commands/fonts.hpp"

#include <dirent.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "commands/font_file.hpp"
#include "util/files.hpp"

namespace commands {
namespace {

namespace fs = std::filesystem;
constexpr std::uint8_t kMaxDepth = 4;

bool is_font_name(const std::string& name) {
    auto dot = name.rfind('.');
    // A leading dot does not start an extension: ".ttf" is refused, while "a.b.TTF" gives "ttf"
    // and passes.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

void add_font_file(const fs::path& path, std::set<std::string>& families) {
    auto file = FontFile::open(path);
    if (!file) return;
    std::unordered_set<std::uint32_t> seen;  // a collection may list one face twice
    for (std::uint32_t offset : face_offsets(*file)) {
        if (!seen.insert(offset).second) continue;
        if (auto family = mongolian_family(*file, offset)) families.insert(std::move(*family));
    }
}

// The <dir> folders of fontconfig's configuration, read without scanning fonts.
std::vector<fs::path> fontconfig_folders() {
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfig(), FcConfigDestroy);
    if (!config) return {};
    // Declared after config so that it is released first, while the configuration still exists.
    std::unique_ptr<FcStrList, decltype(&FcStrListDone)> dirs(FcConfigGetFontDirs(config.get()), FcStrListDone);
    std::vector<fs::path> out;
    while (dirs) {
        FcChar8* dir = FcStrListNext(dirs.get());
        if (dir == nullptr) break;
        out.emplace_back(reinterpret_cast<const char*>(dir));
    }
    return out;
}

}  // namespace

std::vector<fs::path> font_folders() {
    if (auto configured = fontconfig_folders(); !configured.empty()) return configured;
    std::vector<fs::path> out{"/usr/share/fonts", "/usr/local/share/fonts"};
    const char* xdg = std::getenv("XDG_DATA_HOME");
    auto home = util::home_dir();
    // An empty or relative XDG_DATA_HOME counts as unset, and the folder under the home directory
    // is used.
    if (xdg != nullptr && xdg[0] == '/') out.push_back(fs::path(xdg) / "fonts");
    else if (home) out.push_back(*home / ".local/share/fonts");
    if (home) out.push_back(*home / ".fonts");
    return out;
}

void scan_font_dir(const fs::path& dir, std::set<std::string>& families, std::uint8_t depth) {
    // Roots have depth 0, so a folder at depth 4 is still listed and one at depth 5 returns here.
    // This also ends the recursion when a link points back to a parent folder.
    if (depth > kMaxDepth) return;
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = dir / name;
        bool folder = entry->d_type == DT_DIR;
        // The entry type says nothing about a link's target, and some file systems leave it
        // unknown, so stat, which follows links, decides. When stat fails, the entry is treated as
        // a file.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) scan_font_dir(path, families, static_cast<std::uint8_t>(depth + 1));
        else if (is_font_name(name)) add_font_file(path, families);
    }
}

std::vector<std::string> init_font_families(const std::vector<fs::path>& folders) {
    std::set<std::string> families;  // std::string compares by bytes
    for (const auto& folder : folders) scan_font_dir(folder, families, 0);
    return {families.begin(), families.end()};
}

const std::vector<std::string>& font_families() {
    static const std::vector<std::string> families = init_font_families(font_folders());
    return families;
}

Answer get_fonts_blocking() { return nlohmann::json(font_families()); }

}  // namespace commands
