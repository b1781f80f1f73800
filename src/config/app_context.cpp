/*
 * Builds the value the shell starts from. build_application_context calls the other builders,
 * copies in the install settings, resolves the access table and takes over the asset store. The
 * icon is computed pixel by pixel, so it needs no image file at run time.
 */
#include "config/app_context.hpp"

#include <algorithm>
#include <cmath>

namespace config {

std::string SemVer::text() const { return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch); }

// The pointer leads into settings.windows and goes stale when that vector changes or the context
// is moved from or destroyed; an unknown label gives null.
const WindowSpec* ApplicationContext::window(std::string_view label) const {
    for (const auto& w : settings.windows)
        if (w.label == label) return &w;
    return nullptr;
}

// The labels must also appear in window_capability, or the window's calls match no allow entry.
std::vector<WindowSpec> configured_windows() {
    WindowSpec main;
    main.label = "main";
    main.width = 380;
    main.height = 500;

    WindowSpec popup;
    popup.label = "ws-popup";
    popup.width = 380;
    popup.height = 540;
    popup.always_on_top = true;
    popup.skip_taskbar = true;
    return {main, popup};
}

RgbaIcon draw_window_icon() {
    RgbaIcon icon;
    constexpr int n = RgbaIcon::kSize;
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        auto* p = &icon.pixels[(y * n + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Rounded square, radius 7, with a diagonal blue gradient.
            double cx = std::clamp(x + 0.5, 7.0, n - 7.0), cy = std::clamp(y + 0.5, 7.0, n - 7.0);
            // Distance to the inner square from 7 to 25, whose corners are the centres of the
            // rounding. Pixel (0, 0) lies 9.19 away and stays transparent.
            double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            if (d > 7.0) continue;
            double t = (x + y) / double(2 * n - 2);
            auto mix = [&](int a, int b) { return std::uint8_t(a + (b - a) * t); };
            // The last unit before the edge fades out: pixel (0, 16) has distance 6.5 and gets
            // alpha 127.
            std::uint8_t alpha = d > 6.0 ? std::uint8_t(255 * (7.0 - d)) : 255;
            put(x, y, mix(0x39, 0x1a), mix(0xc6, 0x7f), mix(0xf0, 0xd0), alpha);
        }
    }
    // A key: ring at the upper left, shaft to the lower right with two teeth.
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            double ring = std::hypot(x + 0.5 - 11.0, y + 0.5 - 11.0);
            bool on_ring = ring >= 3.0 && ring <= 5.5;
            // Axes turned by 45 degrees with their zero at pixel (11, 11): `along` runs down the
            // shaft, `across` is the offset to its side. Pixel (16, 16) has 7.07 and 0, which is
            // on the shaft.
            double along = (x + y - 22) / std::sqrt(2.0), across = (x - y) / std::sqrt(2.0);
            bool on_shaft = along >= 4.5 && along <= 17.0 && std::abs(across) <= 1.3;
            // Requiring `across` to be at least 0 puts both teeth on the upper right side of the
            // shaft.
            bool tooth = (std::abs(along - 12.0) <= 1.2 || std::abs(along - 16.0) <= 1.2) &&
                         across >= 0 && across <= 4.0;
            if (on_ring || on_shaft || tooth) put(x, y, 255, 255, 255, 255);
        }
    }
    return icon;
}

ApplicationContext build_application_context(AssetStore assets, const InstallSettings& install) {
    ApplicationContext ctx;
    ctx.settings.identifier = install.identifier;
    ctx.settings.version = ctx.package.version.text();
    ctx.settings.windows = configured_windows();
    ctx.settings.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                 "icons/icon.icns", "icons/icon.ico"};
    // Without an endpoint the list is empty rather than holding one empty address.
    ctx.settings.addon_settings["updater"] = {
        {"endpoints", install.update_endpoint.empty()
                          ? nlohmann::json::array()
                          : nlohmann::json::array({install.update_endpoint})},
        {"pubkey", install.update_pubkey},
        {"windows", {{"installMode", "passive"}}},
    };
    ctx.default_window_icon = draw_window_icon();
    ctx.permissions = build_permission_catalogue();
    // Needs the catalogue assigned just above; the grants are expanded against it.
    ctx.access = resolve_access_table(ctx.permissions, window_capability());
    ctx.assets = std::move(assets);
    return ctx;
}

}  // namespace config
