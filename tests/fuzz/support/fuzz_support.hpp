#pragma once
// What the harnesses share: the fixtures (certificates, the signed file,
// committed; the signing key and its certificate, made by the build) and a
// private scratch folder for parsers that read files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/encoding.hpp"

namespace fuzz {

// tests/fuzz/fixtures/<name>, else the build's fixtures/<name>; a missing
// fixture ends the process.
std::filesystem::path fixture_path(std::string_view name);
util::Bytes fixture(std::string_view name);

// A folder of this process's own (mkdtemp), removed at normal exit.
const std::filesystem::path& scratch_dir();

// Writes the bytes as `name` in the scratch folder and answers its path.
std::filesystem::path scratch_file(std::string_view name, std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
