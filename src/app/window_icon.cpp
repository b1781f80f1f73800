#include "app/window_icon.hpp"

#include <algorithm>
#include <cmath>

namespace run {
namespace {

// The key of the tray silhouette, drawn at twice its size: a ring at the
// upper left, a shaft to the lower right with two teeth.
bool on_key(float x, float y) {
    float ring = std::hypot(x - 176.0f, y - 176.0f);
    float along = (x + y - 352.0f) / std::sqrt(2.0f), across = (x - y) / std::sqrt(2.0f);
    return (ring >= 48.0f && ring <= 88.0f) || (along >= 72.0f && along <= 272.0f && std::abs(across) <= 20.8f) ||
           ((std::abs(along - 192.0f) <= 19.2f || std::abs(along - 256.0f) <= 19.2f) && across >= 0 &&
            across <= 64.0f);
}

// A diagonal blue gradient under a white key, two samples a pixel each way
// for soft edges.
std::vector<std::uint8_t> draw_window_icon() {
    constexpr int n = kWindowIconSize, samples = 2;
    std::vector<std::uint8_t> image(std::size_t(n) * n * 4);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int hits = 0;
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx)
                    hits += on_key(x + (sx + 0.5f) / samples, y + (sy + 0.5f) / samples);
            float t = float(x + y) / float(2 * n - 2), white = float(hits) / (samples * samples);
            auto channel = [&](int from, int to) {
                float blue = float(from) + float(to - from) * t;
                return std::uint8_t(std::lround(blue + (255.0f - blue) * white));
            };
            auto* p = &image[(std::size_t(y) * n + x) * 4];
            p[0] = channel(0x39, 0x1a), p[1] = channel(0xc6, 0x7f), p[2] = channel(0xf0, 0xd0), p[3] = 255;
        }
    return image;
}

}  // namespace

const std::vector<std::uint8_t>& window_icon() {
    static const std::vector<std::uint8_t> image = draw_window_icon();
    return image;
}

}  // namespace run
