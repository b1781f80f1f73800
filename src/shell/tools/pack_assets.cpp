// Build tool: packs a front-end build folder into the brotli asset pack that
// the program embeds.  Usage: kk_pack_assets <dist folder> <output file>
#include <cstdio>

#include "config/assets.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dist folder> <output file>\n", argv[0]);
        return 2;
    }
    auto pack = config::pack_assets(argv[1]);
    if (!pack) {
        std::fprintf(stderr, "kk_pack_assets: %s\n", pack.error().c_str());
        return 1;
    }
    if (auto written = util::write_file_atomic(argv[2], *pack); !written) {
        std::fprintf(stderr, "kk_pack_assets: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
