#pragma once
// Holders for PINs and passwords: the bytes are overwritten with zeros before
// the memory is given back, so a secret does not linger in freed heap.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace util {

class SecureString {
public:
    SecureString() = default;
    explicit SecureString(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecureString(const SecureString& other) : bytes_(other.bytes_) {}
    SecureString(SecureString&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecureString& operator=(const SecureString& other) {
        if (this != &other) { wipe(); bytes_ = other.bytes_; }
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept {
        if (this != &other) { wipe(); bytes_ = std::move(other.bytes_); other.wipe(); }
        return *this;
    }
    ~SecureString() { wipe(); }

    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
    unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    void wipe() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::vector<char> bytes_;
};

}  // namespace util
