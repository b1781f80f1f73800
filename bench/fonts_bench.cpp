// Prints the time of the first font list build in this process (cold) and
// the median time of later get_fonts answers (warm), in milliseconds.
// With a folder argument: the median time of ten scans of that folder alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/fonts.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

    if (argc > 1) {
        std::vector<double> scans;
        std::size_t families = 0;
        for (int i = 0; i < 10; ++i) {
            auto t = Clock::now();
            families = commands::init_font_families({argv[1]}).size();
            scans.push_back(ms(Clock::now() - t));
        }
        std::sort(scans.begin(), scans.end());
        std::printf("families %zu scan_median_ms %.3f scan_max_ms %.3f\n", families, scans[scans.size() / 2],
                    scans.back());
        return 0;
    }

    auto start = Clock::now();
    auto first = commands::get_fonts_blocking();
    double cold = ms(Clock::now() - start);

    std::vector<double> warm;
    for (int i = 0; i < 1000; ++i) {
        auto t = Clock::now();
        auto answer = commands::get_fonts_blocking();
        warm.push_back(ms(Clock::now() - t));
    }
    std::sort(warm.begin(), warm.end());
    std::printf("families %zu cold_ms %.3f warm_median_ms %.4f warm_max_ms %.4f\n", first->size(), cold,
                warm[warm.size() / 2], warm.back());
}
