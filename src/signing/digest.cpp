#include "signing/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace signing {

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

util::Bytes Sha256::finish() {
    util::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &n);
    out.resize(n);
    return out;
}

util::Bytes sha256(std::span<const std::uint8_t> data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

util::Result<util::Bytes> sha256_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail("open " + path.string() + ": " + std::strerror(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // 1 MiB chunks: large enough that the system calls vanish next to the
    // hashing, small enough to keep the footprint flat.
    constexpr std::size_t kChunk = 1 << 20;
    auto buf = std::make_unique<std::uint8_t[]>(kChunk);
    Sha256 h;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = "read " + path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return util::fail(err);
        }
        if (n == 0) break;
        h.update({buf.get(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    return h.finish();
}

}  // namespace signing
