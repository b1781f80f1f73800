// A font file from the user's font folders: its faces, and whether each
// writes Mongolian Cyrillic and under which family name.
//
// Reading a face costs time bounded by the file's size, so this harness runs
// with a time limit of its own (2 s an input, in place of the run's) and with
// room for inputs up to 1.5 MiB, among them the costly faces the build makes
// with tests/commands/make_fonts.py (KK_FONT_BUILT_SEEDS): a character map of
// 65,535 records over one subtable of 40,000 groups, and one of subtables
// overlapping in one array. A reader that walks a subtable once per record
// hits the limit on the first.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "commands/font_file.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<std::string> extra = {"-timeout=2", "-max_len=1572864"};
    static std::vector<char*> args;
    bool fuzzing = false;  // a folder among the inputs: a run, not a replay of files
    for (int i = 0; i < *argc; ++i) {
        args.push_back((*argv)[i]);
        struct stat st {};
        if (i > 0 && (*argv)[i][0] != '-' && ::stat((*argv)[i], &st) == 0 && S_ISDIR(st.st_mode)) fuzzing = true;
    }
    if (fuzzing) extra.emplace_back(KK_FONT_BUILT_SEEDS);
    for (auto& e : extra) args.push_back(e.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto path = fuzz::scratch_file("face.ttf", fuzz::bytes(data, size));
    auto font = commands::FontFile::open(path);
    if (!font) __builtin_trap();
    for (auto offset : commands::face_offsets(*font)) {
        if (offset != 0 && offset >= size) __builtin_trap();  // a collection's faces lie inside the file
        auto family = commands::mongolian_family(*font, offset);
        if (family && family->empty()) __builtin_trap();
    }
    return 0;
}
