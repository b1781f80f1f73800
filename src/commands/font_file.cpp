#include "commands/font_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_set>

namespace commands {
namespace {

using Span = std::span<const std::uint8_t>;

// Big-endian reads; callers check bounds first.
std::uint16_t u16(Span d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }
std::uint32_t u32(Span d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
           static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
}
bool has(Span d, std::size_t at, std::size_t len) { return at <= d.size() && len <= d.size() - at; }

struct Table {
    std::uint32_t offset = 0, length = 0;
};

// The 'cmap' and 'name' entries of the table directory at `offset`; none when
// any table lies outside the file.
std::optional<std::pair<Table, Table>> find_tables(const FontFile& file, std::uint32_t offset) {
    auto head = file.read(offset, 12);
    if (!head) return std::nullopt;
    std::uint32_t version = u32(*head, 0);
    if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ && version != 0x74727565 /* true */)
        return std::nullopt;
    std::uint16_t count = u16(*head, 4);
    auto dir = file.read(std::uint64_t(offset) + 12, std::uint64_t(count) * 16);
    if (!dir) return std::nullopt;
    Table cmap, name;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = i * 16;
        std::uint32_t tag = u32(*dir, at);
        Table t{u32(*dir, at + 8), u32(*dir, at + 12)};
        if (std::uint64_t(t.offset) + t.length > file.size()) return std::nullopt;  // a cut-off font
        if (tag == 0x636D6170 /* cmap */) cmap = t;
        if (tag == 0x6E616D65 /* name */) name = t;
    }
    if (cmap.length == 0 || name.length == 0) return std::nullopt;
    return std::pair{cmap, name};
}

// Glyph of `c` in one subtable, 0 when unmapped; none when the subtable
// cannot be read or its scan would overdraw `budget`, the bytes of segment
// and group arrays the caller still allows to be walked.
std::optional<std::uint32_t> lookup(Span t, std::uint32_t c, std::size_t& budget) {
    auto charge = [&](std::size_t bytes) {
        if (bytes > budget) return false;
        budget -= bytes;
        return true;
    };
    if (!has(t, 0, 2)) return std::nullopt;
    switch (u16(t, 0)) {
    case 0:
        if (!has(t, 6, 256)) return std::nullopt;
        return c < 256 ? t[6 + c] : 0;
    case 4: {
        if (!has(t, 0, 14)) return std::nullopt;
        std::size_t segs = u16(t, 6) / 2;
        std::size_t ends = 14, starts = ends + segs * 2 + 2, deltas = starts + segs * 2, ranges = deltas + segs * 2;
        if (!has(t, ranges, segs * 2) || !charge(segs * 8)) return std::nullopt;
        if (c > 0xFFFF) return 0;
        for (std::size_t i = 0; i < segs; ++i) {
            std::uint16_t end = u16(t, ends + i * 2), start = u16(t, starts + i * 2);
            if (c > end) continue;
            if (c < start) return 0;
            std::uint16_t delta = u16(t, deltas + i * 2), range = u16(t, ranges + i * 2);
            if (range == 0) return static_cast<std::uint16_t>(c + delta);
            std::size_t at = ranges + i * 2 + range + (c - start) * 2;
            if (!has(t, at, 2)) return std::nullopt;
            std::uint16_t g = u16(t, at);
            return g == 0 ? 0 : static_cast<std::uint16_t>(g + delta);
        }
        return 0;
    }
    case 6: {
        if (!has(t, 0, 10)) return std::nullopt;
        std::uint32_t first = u16(t, 6), n = u16(t, 8);
        if (!has(t, 10, std::size_t(n) * 2)) return std::nullopt;
        return c >= first && c - first < n ? u16(t, 10 + (c - first) * 2) : 0;
    }
    case 10: {
        if (!has(t, 0, 20)) return std::nullopt;
        std::uint32_t first = u32(t, 12), n = u32(t, 16);
        if (!has(t, 20, std::size_t(n) * 2)) return std::nullopt;
        return c >= first && c - first < n ? u16(t, 20 + (c - first) * 2) : 0;
    }
    case 12:
    case 13: {
        if (!has(t, 0, 16)) return std::nullopt;
        bool many_to_one = u16(t, 0) == 13;
        std::uint32_t groups = u32(t, 12);
        if (!has(t, 16, std::size_t(groups) * 12) || !charge(std::size_t(groups) * 12)) return std::nullopt;
        for (std::size_t i = 0; i < groups; ++i) {
            std::size_t at = 16 + i * 12;
            std::uint32_t start = u32(t, at), end = u32(t, at + 4), glyph = u32(t, at + 8);
            if (c >= start && c <= end) return many_to_one ? glyph : glyph + (c - start);
        }
        return 0;
    }
    default:
        return 0;  // formats that map no single code point here (2, 8, 14)
    }
}

// Whether a Unicode subtable of the character map, in table order, maps `c`.
// Records that name a subtable already looked up add nothing (a face may
// point all its 65,535 records at one large subtable), and the segment and
// group arrays walked in all add up to no more than the table's own length,
// which distinct subtables that do not overlap never exceed: a map that
// would take longer to read than its size allows maps nothing.
bool maps(Span cmap, std::uint32_t c) {
    if (!has(cmap, 0, 4)) return false;
    std::size_t n = u16(cmap, 2);
    std::size_t budget = cmap.size();
    std::unordered_set<std::uint32_t> looked_up;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t rec = 4 + i * 8;
        if (!has(cmap, rec, 8)) return false;
        std::uint16_t platform = u16(cmap, rec), encoding = u16(cmap, rec + 2);
        std::uint32_t at = u32(cmap, rec + 4);
        if (!has(cmap, at, 2)) return false;
        Span sub = cmap.subspan(at);
        std::uint16_t format = u16(sub, 0);
        bool unicode = platform == 0 || (platform == 3 && encoding == 1) ||
                       (platform == 3 && encoding == 10 && (format == 12 || format == 13));
        if (!unicode || !looked_up.insert(at).second) continue;
        auto glyph = lookup(sub, c, budget);
        if (!glyph) return false;
        if (*glyph != 0) return true;
    }
    return false;
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16BE to UTF-8, trimmed of white space; none when not valid UTF-16.
std::optional<std::string> decode_trimmed(Span s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<char32_t> text;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        char32_t u = u16(s, i);
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > s.size()) return std::nullopt;
            char32_t low = u16(s, i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        text.push_back(u);
    }
    auto first = std::find_if_not(text.begin(), text.end(), white_space);
    auto last = std::find_if_not(text.rbegin(), text.rend(), white_space).base();
    std::string out;
    for (auto it = first; it < last; ++it) append_utf8(out, *it);
    return out;
}

// The first usable text of name ID `id`; the walk ends at the first record
// that cannot be read.
std::optional<std::string> find_name(Span name, std::uint16_t id) {
    if (!has(name, 0, 6)) return std::nullopt;
    std::size_t count = u16(name, 2), storage = u16(name, 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t rec = 6 + i * 12;
        if (!has(name, rec, 12)) return std::nullopt;
        std::uint16_t platform = u16(name, rec), encoding = u16(name, rec + 2);
        std::uint16_t name_id = u16(name, rec + 6), length = u16(name, rec + 8), offset = u16(name, rec + 10);
        if (platform > 4 || !has(name, storage + offset, length)) return std::nullopt;
        bool decodable = platform == 0 || (platform == 3 && encoding <= 1);
        if (name_id != id || !decodable) continue;
        auto text = decode_trimmed(name.subspan(storage + offset, length));
        if (text && !text->empty()) return text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FontFile> FontFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return FontFile(fd, static_cast<std::uint64_t>(st.st_size));
}

FontFile::~FontFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> FontFile::read(std::uint64_t offset, std::uint64_t length) const {
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    std::vector<std::uint8_t> out(length);
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // an error, or the file shrank
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::vector<std::uint32_t> face_offsets(const FontFile& file) {
    auto head = file.size() > 11 ? file.read(0, 12) : std::nullopt;
    if (!head || u32(*head, 0) != 0x74746366 /* ttcf */) return {0};
    std::uint64_t count = std::min<std::uint64_t>(u32(*head, 8), (file.size() - 12) / 4);
    std::vector<std::uint32_t> offsets;
    constexpr std::uint64_t kChunk = 1024;  // offsets read a page at a time
    for (std::uint64_t first = 0; first < count; first += kChunk) {
        std::uint64_t n = std::min(kChunk, count - first);
        auto chunk = file.read(12 + first * 4, n * 4);
        if (!chunk) break;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t at = u32(*chunk, i * 4);
            if (at >= file.size()) return offsets;
            offsets.push_back(at);
        }
    }
    return offsets;
}

std::optional<std::string> mongolian_family(const FontFile& file, std::uint32_t offset) {
    auto tables = find_tables(file, offset);
    if (!tables) return std::nullopt;
    auto cmap = file.read(tables->first.offset, tables->first.length);
    if (!cmap || !maps(*cmap, 0x04E8) || !maps(*cmap, 0x04AE)) return std::nullopt;
    auto name = file.read(tables->second.offset, tables->second.length);
    if (!name) return std::nullopt;
    if (auto typographic = find_name(*name, 16)) return typographic;
    return find_name(*name, 1);
}

}  // namespace commands
