#include "util/certificate.hpp"

#include <openssl/err.h>

#include <string>

namespace util {
namespace {

// Reads one DER header at `pos`; returns the content's offset and length.
struct Tlv {
    std::uint8_t tag;
    std::size_t content;
    std::size_t length;
};

std::optional<Tlv> read_tlv(std::span<const std::uint8_t> der, std::size_t pos) {
    if (pos + 2 > der.size()) return std::nullopt;
    Tlv t{der[pos], 0, 0};
    std::size_t at = pos + 1;
    std::uint8_t first = der[at++];
    if (first < 0x80) {
        t.length = first;
    } else {
        std::size_t n = first & 0x7f;
        if (n == 0 || n > sizeof(std::size_t) || at + n > der.size()) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i) t.length = (t.length << 8) | der[at++];
    }
    t.content = at;
    if (t.length > der.size() - at) return std::nullopt;
    return t;
}

}  // namespace

Result<X509Ptr> decode_certificate(std::span<const std::uint8_t> der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        unsigned long err = ERR_get_error();
        ERR_clear_error();
        char text[256] = "trailing data after the certificate";
        if (err != 0) ERR_error_string_n(err, text, sizeof text);
        return fail(text);
    }
    // The decoder takes the validity times' characters as they come; a time
    // that is no time would reach every reader as undecodable text.
    if (!ASN1_TIME_check(X509_get0_notBefore(cert.get())) || !ASN1_TIME_check(X509_get0_notAfter(cert.get())))
        return fail("malformed validity time");
    // The decoder also takes BER (indefinite lengths), which is no DER certificate.
    if (!certificate_serial(der)) return fail("not in DER form");
    return cert;
}

std::optional<Bytes> certificate_serial(std::span<const std::uint8_t> der) {
    auto cert = read_tlv(der, 0);
    if (!cert || cert->content + cert->length != der.size()) return std::nullopt;
    auto tbs = read_tlv(der, cert->content);
    if (!tbs) return std::nullopt;
    auto field = read_tlv(der, tbs->content);
    if (field && field->tag == 0xa0) field = read_tlv(der, field->content + field->length);
    if (!field || field->tag != 0x02) return std::nullopt;
    auto begin = der.begin() + static_cast<std::ptrdiff_t>(field->content);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(field->length));
}


}  // namespace util
