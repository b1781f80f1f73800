#pragma once
// Reads just enough of a TrueType/OpenType font file (or collection) to tell
// whether a face writes Mongolian Cyrillic and what its family is called.
// Every offset read from the file is checked against the file's length.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace commands {

// A regular font file opened for ranged reads.
class FontFile {
public:
    static std::optional<FontFile> open(const std::filesystem::path& path);
    FontFile(FontFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    FontFile(const FontFile&) = delete;
    FontFile& operator=(const FontFile&) = delete;
    ~FontFile();

    std::uint64_t size() const { return size_; }
    // The `length` bytes at `offset`; none when they are not all in the file.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length) const;

private:
    FontFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// Where each face's table directory starts: {0} for a single font; for a
// collection ("ttcf") its offsets, at most (length - 12) / 4 of them and
// ending before the first that lies outside the file.
std::vector<std::uint32_t> face_offsets(const FontFile& file);

// The family name of the face at `offset` when it maps both U+04E8 and
// U+04AE to glyphs: the first usable typographic family name (ID 16), else
// family name (ID 1), trimmed of white space. None otherwise.
std::optional<std::string> mongolian_family(const FontFile& file, std::uint32_t offset);

}  // namespace commands
