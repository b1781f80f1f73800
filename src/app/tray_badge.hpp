#pragma once
// The tray icon's looks: the plain icon, and the badge that shows unread
// announcements as a red dot at the lower right, cut free from the icon by a
// transparent ring, with the count in the tooltip.
//
// Panels differ in colour and a tray item carries one image, so every image
// comes in the variant for the panel: white on dark panels, black on light.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/status_notifier.hpp"

namespace tray_badge {

inline constexpr int kSourceSize = 256;  // the tray image, square
inline constexpr int kBadgeSize = 36;    // the badge image, square
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kPlainTooltip = "KavrelKey";

struct Rgba {
    std::uint8_t r, g, b, a;
};
inline constexpr Rgba kLightTint{0, 0, 0, 217};        // drawn on light panels
inline constexpr Rgba kDarkTint{255, 255, 255, 217};  // drawn on dark panels
inline constexpr Rgba kDotColour{221, 67, 56, 255};

// The tray image: 256 x 256 RGBA, black, the shape in the alpha channel.
const std::vector<std::uint8_t>& tray_image();

// The 36 x 36 badge drawn from an RGBA source of width x height pixels.
std::vector<std::uint8_t> render_badge_icon(std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> source, Rgba tint);

// The tray image in the tint's colour and opacity, for the plain icon.
shell::TrayPixmap plain_icon(Rgba tint);
// The tint for the desktop's panels.
Rgba panel_tint();

// "KavrelKey", or "KavrelKey — {count} шинэ мэдэгдэл" above zero.
std::string tooltip(std::uint64_t count);

// Shows `count` unread announcements on the tray icon "main" (main thread).
// Without that icon nothing changes, so the same count is tried again later;
// an image that could not be applied is applied at the next call.
void set(std::uint64_t count);

}  // namespace tray_badge
