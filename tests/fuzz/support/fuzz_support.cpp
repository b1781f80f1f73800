/*
 * Finds and reads the fixtures and holds the scratch folder. A fixture is read through its path
 * lookup, so a name found in neither folder aborts before any read. The scratch folder is created
 * by the first call that needs it and then kept.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "util/files.hpp"

namespace fuzz {

namespace fs = std::filesystem;

fs::path fixture_path(std::string_view name) {
    for (const char* folder : {KK_FUZZ_FIXTURES, KK_FUZZ_MADE_FIXTURES}) {
        fs::path path = fs::path(folder) / name;
        if (fs::exists(path)) return path;
    }
    std::fprintf(stderr, "fuzz fixture missing: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

util::Bytes fixture(std::string_view name) {
    auto data = util::read_file(fixture_path(name));
    if (!data) {
        std::fprintf(stderr, "fuzz fixture unreadable: %s\n", data.error().c_str());
        std::abort();
    }
    return std::move(*data);
}

const fs::path& scratch_dir() {
    static const fs::path dir = [] {
        // mkdtemp replaces the X's in place, so the text must be writable and holds the real name
        // afterwards.
        std::string pattern = (fs::temp_directory_path() / "kk-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratch_dir(), ignored);
        });
        return fs::path(pattern);
    }();
    return dir;
}

fs::path scratch_file(std::string_view name, std::span<const std::uint8_t> data) {
    fs::path path = scratch_dir() / name;
    // Harnesses reuse one name for input after input, so truncating keeps a longer input's tail
    // out of a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

}  // namespace fuzz
