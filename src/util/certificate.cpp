#include "util/certificate.hpp"

#include <openssl/err.h>

#include <string>

#include "util/der_reader.hpp"

namespace util {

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
    auto cert = util::der::read_element(der, 0);
    if (!cert || cert->end() != der.size()) return std::nullopt;
    auto tbs = util::der::read_element(der, cert->content);
    if (!tbs) return std::nullopt;
    auto field = util::der::read_element(der, tbs->content);
    if (field && field->tag == 0xa0) field = util::der::read_element(der, field->end());
    if (!field || field->tag != 0x02) return std::nullopt;
    auto begin = der.begin() + static_cast<std::ptrdiff_t>(field->content);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(field->length));
}

}  // namespace util
