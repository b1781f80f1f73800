#pragma once
// The brotli asset pack compiled into the program (see kk_embed_assets in
// CMakeLists.txt): each executable links exactly one such pack.
#include <cstdint>
#include <span>

namespace shell {
std::span<const std::uint8_t> embedded_asset_pack();
}
