#pragma once
// Streaming SHA-256 (OpenSSL's, which uses the CPU's SHA instructions).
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

// SHA-256 of a file's content, read in fixed-size chunks: memory stays flat
// whatever the file's size. The error is the system's text for the failing
// step ("open FILE: ...", "read FILE: ...").
util::Result<util::Bytes> sha256_file(const std::filesystem::path& path);

}  // namespace signing
