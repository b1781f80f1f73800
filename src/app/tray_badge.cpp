#include "app/tray_badge.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tray_badge {
namespace {

constexpr std::uint64_t kNothingShown = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> last_count{kNothingShown};

constexpr float kCentre = 29.8125f;
constexpr float kRingRadius = 5.625f;
constexpr float kDotRadius = 3.9375f;

// Rounded to the nearest, halves away from zero, into 0..255.
std::uint8_t to_byte(float v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// Coverage of a circle of `radius` with a one-pixel soft edge, at pixel (x, y).
float coverage(int x, int y, float radius) {
    float dx = float(x) + 0.5f - kCentre, dy = float(y) + 0.5f - kCentre;
    return std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5f, 0.0f, 1.0f);
}

// Our mark as a silhouette: a rounded square with a key cut out of it, four
// samples a pixel each way for soft edges.
std::vector<std::uint8_t> draw_tray_image() {
    constexpr int n = kSourceSize, samples = 4;
    constexpr float corner = 24.0f;
    auto inside = [&](float x, float y) {
        float cx = std::clamp(x, corner, n - corner), cy = std::clamp(y, corner, n - corner);
        if (std::hypot(x - cx, y - cy) > corner) return false;
        float ring = std::hypot(x - 88.0f, y - 88.0f);
        float along = (x + y - 176.0f) / std::sqrt(2.0f), across = (x - y) / std::sqrt(2.0f);
        bool key = (ring >= 24.0f && ring <= 44.0f) || (along >= 36.0f && along <= 136.0f && std::abs(across) <= 10.4f) ||
                   ((std::abs(along - 96.0f) <= 9.6f || std::abs(along - 128.0f) <= 9.6f) && across >= 0 && across <= 32.0f);
        return !key;
    };
    std::vector<std::uint8_t> image(std::size_t(n) * n * 4, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int hits = 0;
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx)
                    hits += inside(x + (sx + 0.5f) / samples, y + (sy + 0.5f) / samples);
            image[(std::size_t(y) * n + x) * 4 + 3] = std::uint8_t(hits * 255 / (samples * samples));
        }
    return image;
}

}  // namespace

const std::vector<std::uint8_t>& tray_image() {
    static const std::vector<std::uint8_t> image = draw_tray_image();
    return image;
}

std::vector<std::uint8_t> render_badge_icon(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> source, Rgba tint) {
    constexpr int n = kBadgeSize;
    std::vector<std::uint8_t> out(std::size_t(n) * n * 4);
    const float sx = float(width) / n, sy = float(height) / n;
    for (int y = 0; y < n; ++y) {
        std::uint32_t y0 = std::uint32_t(float(y) * sy);
        std::uint32_t y1 = std::max(std::min(height, std::uint32_t(float(y + 1) * sy)), y0 + 1);
        for (int x = 0; x < n; ++x) {
            std::uint32_t x0 = std::uint32_t(float(x) * sx);
            std::uint32_t x1 = std::max(std::min(width, std::uint32_t(float(x + 1) * sx)), x0 + 1);
            // Box average of the source block.
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (std::uint32_t v = y0; v < y1; ++v)
                for (std::uint32_t u = x0; u < x1; ++u)
                    for (int c = 0; c < 4; ++c) sum[c] += source[(std::size_t(v) * width + u) * 4 + c];
            const std::uint64_t count = std::uint64_t(y1 - y0) * (x1 - x0);
            std::uint8_t* p = &out[(std::size_t(y) * n + x) * 4];
            // The tint takes the colour; the source's alpha, scaled, keeps the shape.
            p[0] = tint.r, p[1] = tint.g, p[2] = tint.b;
            p[3] = std::uint8_t(std::uint32_t(sum[3] / count) * tint.a / 255);
            // The transparent ring around the dot.
            if (float c = coverage(x, y, kRingRadius); c > 0) p[3] = to_byte((1 - c) * p[3]);
            // The dot, blended over what the ring left, in all four channels.
            if (float c = coverage(x, y, kDotRadius); c > 0) {
                const std::uint8_t dot[4] = {kDotColour.r, kDotColour.g, kDotColour.b, kDotColour.a};
                for (int k = 0; k < 4; ++k) p[k] = to_byte(p[k] + c * (float(dot[k]) - p[k]));
            }
        }
    }
    return out;
}

shell::TrayPixmap plain_icon(Rgba tint) {
    shell::TrayPixmap icon{kSourceSize, kSourceSize, tray_image()};
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        icon.rgba[i] = tint.r, icon.rgba[i + 1] = tint.g, icon.rgba[i + 2] = tint.b;
        icon.rgba[i + 3] = std::uint8_t(icon.rgba[i + 3] * tint.a / 255);
    }
    return icon;
}

// Asked each time an image is made (rarely), so a change of scheme shows at the next one.
Rgba panel_tint() { return shell::prefers_dark_panel() ? kDarkTint : kLightTint; }

std::string tooltip(std::uint64_t count) {
    if (count == 0) return kPlainTooltip;
    return std::string(kPlainTooltip) + " \u2014 " + std::to_string(count) + " шинэ мэдэгдэл";
}

void set(std::uint64_t count) {
    shell::TrayIcon* tray = shell::tray_icon(kTrayId);
    if (!tray) return;
    const std::uint64_t previous = last_count.load();
    if (previous == count) return;
    (void)tray->set_tooltip(tooltip(count));
    // The image changes on the first call and when the count crosses zero.
    if (previous == kNothingShown || (previous == 0) != (count == 0)) {
        const Rgba tint = panel_tint();
        auto applied = count > 0 ? tray->set_icon({kBadgeSize, kBadgeSize,
                                                   render_badge_icon(kSourceSize, kSourceSize, tray_image(), tint)})
                                 : tray->set_icon(plain_icon(tint));
        if (!applied) return;  // not recorded: the next call tries the image again
    }
    last_count.store(count);
}

}  // namespace tray_badge
