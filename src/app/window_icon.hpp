#pragma once
// The icon of the window "main": our mark in colour, 512 x 512 pixels, every
// pixel opaque (8-bit RGBA, rows from the top).
#include <cstdint>
#include <vector>

namespace run {

inline constexpr int kWindowIconSize = 512;

const std::vector<std::uint8_t>& window_icon();

}  // namespace run
