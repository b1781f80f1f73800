/*
 * Builds the list of driver files that tokens may use and answers whether a requested path is on
 * it. Candidates from the known names and from the folder listings all pass through one filter,
 * which also drops repeated file names. The finished list can be kept between calls, with a change
 * counter under a mutex deciding whether it is still current. Lookups go through a replaceable
 * list function that starts out as bundled_driver_paths.
 */
#include "pkcs11/discovery.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "pkcs11/text.hpp"
#include "util/files.hpp"

namespace pkcs11 {

namespace fs = std::filesystem;

namespace {

// The order decides which copy wins: of two files with the same name, the one in the earlier
// folder is listed.
constexpr std::array<std::string_view, 6> kSearchFolders = {
    "", "resources", "../Resources", "pkcs11-drivers", "resources/pkcs11-drivers", "../Resources/pkcs11-drivers",
};
constexpr std::array<std::string_view, 3> kDriverFolders = {
    "pkcs11-drivers", "resources/pkcs11-drivers", "../Resources/pkcs11-drivers",
};
// The token makers' driver names, in the form their libraries take on this system.
constexpr std::array<std::string_view, 8> kKnownNames = {
    "eps2003csp11.so", "eps2003csp11v2.so",  "eps2003csp11x32.so", "ShuttleCsp11_3003.so",
    "cryptoide_pkcs11.so", "eTPKCS11.so", "eToken.so", "libcastle.so",
};
// A driver build known not to work with the application.
constexpr std::array<std::string_view, 1> kExcludedWords = {"libcastle_v2"};

// Shared libraries on this system.
constexpr std::string_view kAcceptedExtension = "so";

// The extension without its point; empty for "x", ".hidden" and "..".
std::string extension_of(const fs::path& path) {
    std::string ext = path.extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

std::string lower_ascii(std::string s) {
    // Taking unsigned char keeps bytes above 127 from turning negative; they pass through
    // unchanged.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return s;
}

}  // namespace

void add_driver_candidate(const fs::path& candidate, std::vector<fs::path>& list) {
    std::error_code ec;
    if (!fs::exists(candidate, ec) || ec) return;

    std::string name = candidate.filename().string();
    // A name that is not valid UTF-8 becomes empty here, so no excluded word can match it; the
    // remaining checks still apply.
    std::string lowered = is_valid_utf8(name) ? lower_ascii(name) : std::string();
    for (std::string_view word : kExcludedWords)
        if (lowered.find(word) != std::string::npos) return;

    // The comparison is case-sensitive, so "x.SO" is refused although the excluded words ignore
    // case.
    if (extension_of(candidate) != kAcceptedExtension) return;

    // Only the file name counts, not the folder: once "resources/a.so" is listed,
    // "pkcs11-drivers/a.so" is left out.
    for (const fs::path& listed : list)
        if (listed.filename() == candidate.filename()) return;
    list.push_back(candidate);
}

std::vector<fs::path> driver_paths_under(const fs::path& base) {
    std::vector<fs::path> list;
    // The known names come first, so they stand ahead of whatever else the driver folders hold.
    for (std::string_view folder : kSearchFolders)
        for (std::string_view name : kKnownNames) add_driver_candidate(base / folder / name, list);

    for (std::string_view folder : kDriverFolders) {
        fs::path dir = base / folder;
        std::error_code ec;
        // With an error code the constructor does not throw; a missing or unreadable folder is
        // just skipped.
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            // An entry that cannot be read is skipped; the listing goes on.
            if (ec) {
                ec.clear();
                continue;
            }
            fs::path entry = dir / it->path().filename();
            std::string ext = extension_of(entry);
            if (is_valid_utf8(ext) && (ext == "dylib" || ext == "so")) add_driver_candidate(entry, list);
        }
    }
    return list;
}

namespace {

std::vector<fs::path> list_bundled_drivers() {
    auto base = util::executable_dir();
    if (!base || base->empty()) return {};
    return driver_paths_under(*base);
}

// The last listing, kept while somebody watches the folders. `changes` counts
// the changes told of; a listing is kept only when none came while it ran.
struct KeptList {
    // Guards the other fields; it is released while the folders are being listed.
    std::mutex lock;
    bool keep = false;
    std::uint64_t changes = 0;
    // The value of `changes` when the kept listing began; empty when there is none to reuse.
    std::optional<std::uint64_t> listed_at;
    std::vector<fs::path> paths;
};

KeptList& kept_list() {
    static KeptList kept;
    return kept;
}

}  // namespace

std::vector<fs::path> bundled_driver_paths() {
    KeptList& kept = kept_list();
    std::unique_lock guard(kept.lock);
    if (!kept.keep) {
        guard.unlock();
        return list_bundled_drivers();
    }
    // An empty `listed_at` never equals a number, so the first call always goes on to list.
    if (kept.listed_at == kept.changes) return kept.paths;
    const std::uint64_t at = kept.changes;
    guard.unlock();
    auto paths = list_bundled_drivers();
    guard.lock();
    // If `changes` was 4 at the start and is 5 now, the listing may predate the change: it is
    // returned to this caller but not kept, and the next call lists again.
    if (kept.changes == at) {
        kept.paths = paths;
        kept.listed_at = at;
    }
    return paths;
}

std::vector<fs::path> driver_search_folders() {
    auto base = util::executable_dir();
    if (!base || base->empty()) return {};
    std::vector<fs::path> folders;
    // Appending an empty folder would add a trailing separator to the path, so the base is used as
    // it is.
    for (std::string_view folder : kSearchFolders) folders.push_back(folder.empty() ? *base : *base / folder);
    return folders;
}

void keep_driver_list(bool keep) {
    KeptList& kept = kept_list();
    std::lock_guard guard(kept.lock);
    kept.keep = keep;
    // Dropping the kept listing either way matters because changes may go untold while nobody
    // watches.
    kept.listed_at.reset();
}

void driver_folders_changed() {
    KeptList& kept = kept_list();
    std::lock_guard guard(kept.lock);
    // Raising the counter is enough to outdate the kept listing; the folders are read again at the
    // next request, not here.
    ++kept.changes;
}

namespace {

DriverList& driver_list() {
    static DriverList list = bundled_driver_paths;
    return list;
}

}  // namespace

// The function is replaced without a lock, so no other thread may be using the list at that
// moment.
void set_driver_list(DriverList list) { driver_list() = std::move(list); }

std::vector<fs::path> listed_drivers() { return driver_list()(); }

std::optional<std::filesystem::path> listed_driver(const std::string& requested) {
    // The texts are compared without resolving anything, so another spelling of the same file,
    // such as one with "./" in it, does not match.
    for (auto& path : driver_list()())
        if (path.native() == requested) return std::move(path);
    return std::nullopt;
}

}  // namespace pkcs11
