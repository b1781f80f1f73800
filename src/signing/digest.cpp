/*
 * Hashes memory or files with SHA-256 through OpenSSL's digest context. A file is opened, then
 * read chunk by chunk into the hash until a read gives 0 bytes; an open or read error ends the run
 * and is passed on.
 */
#include "signing/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/evp.h>

namespace signing {

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    // The context is freed even when this throws, as the ctx_ member is already built.
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

util::Bytes Sha256::finish() {
    // Sized for the largest digest OpenSSL has, then cut to the 32 bytes written.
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

util::Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::fail(util::Kind::Io, std::strerror(errno));
    // A folder opens for reading and fails only at the first read; say so now,
    // so that callers report it where they report a file that cannot be opened.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // The fstat succeeded, so errno says nothing here and the code is named outright.
        return util::fail(util::Kind::Io, std::strerror(EISDIR));
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileReader(path, fd);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

util::Result<std::size_t> FileReader::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal can interrupt a read before it gives data; that is no failure, and the loop
        // reads again.
        if (errno != EINTR) return util::fail(util::Kind::Io, std::strerror(errno));
    }
}

util::Result<util::Bytes> sha256_file(const std::filesystem::path& path) {
    auto file = FileReader::open(path);
    if (!file) return util::fail(file.error());
    return sha256_chunks([&](std::span<std::uint8_t> b) { return file->read(b); });
}

}  // namespace signing
