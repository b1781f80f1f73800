#pragma once
// Streaming SHA-256 (OpenSSL's, which uses the CPU's SHA instructions) and a
// chunked file reader, so that signing a file never holds it in memory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace signing {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> data);
    util::Bytes finish();  // 32 bytes; the object is spent afterwards

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

util::Bytes sha256(std::span<const std::uint8_t> data);

// A file opened for reading from start to end. Errors are the system error's
// text alone ("No such file or directory"): the callers' messages say which file.
class FileReader {
public:
    // 1 MiB: large enough that system calls vanish next to the hashing, small
    // enough to keep the footprint flat.
    static constexpr std::size_t kChunk = 1 << 20;

    static util::Result<FileReader> open(const std::filesystem::path& path);
    FileReader(FileReader&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    FileReader& operator=(FileReader&&) = delete;
    ~FileReader();

    // Fills as much of `buffer` as one read gives; 0 at the end.
    util::Result<std::size_t> read(std::span<std::uint8_t> buffer);

private:
    FileReader(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// SHA-256 of everything `read` gives (the reader of a ChunkReader's shape).
template <class Read>
util::Result<util::Bytes> sha256_chunks(Read&& read) {
    auto buffer = std::make_unique<std::uint8_t[]>(FileReader::kChunk);
    Sha256 h;
    for (;;) {
        util::Result<std::size_t> n = read(std::span<std::uint8_t>(buffer.get(), FileReader::kChunk));
        if (!n) return util::fail(n.error());
        if (*n == 0) return h.finish();
        h.update({buffer.get(), *n});
    }
}

// SHA-256 of a file's content, read in chunks.
util::Result<util::Bytes> sha256_file(const std::filesystem::path& path);

}  // namespace signing
