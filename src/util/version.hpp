#pragma once
// The program's version, set once in the top CMakeLists.txt (project VERSION).
#include <string_view>

namespace util {

inline constexpr std::string_view kVersion = KK_VERSION;
inline constexpr unsigned kVersionMajor = KK_VERSION_MAJOR;
inline constexpr unsigned kVersionMinor = KK_VERSION_MINOR;
inline constexpr unsigned kVersionPatch = KK_VERSION_PATCH;

}  // namespace util
