#include "revocation/x509.hpp"

#include <openssl/err.h>

namespace revocation {

std::string openssl_error(const std::string& fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

X509CrlPtr decode_crl(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (crl && p != der.data() + der.size()) crl.reset();
    return crl;
}

util::Bytes encode_cert(const X509* cert) {
    unsigned char* out = nullptr;
    int len = i2d_X509(cert, &out);
    if (len <= 0) return {};
    util::Bytes bytes(out, out + len);
    OPENSSL_free(out);
    return bytes;
}

std::string asn1_text(const ASN1_STRING* value) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(ASN1_STRING_length(value))};
}

bool time_passed(const ASN1_TIME* when, std::chrono::system_clock::time_point cutoff) {
    // Not X509_cmp_time: it refuses GeneralizedTime with fractional seconds or
    // a UTC offset, which OCSP responders may send. This one reads both and
    // compares in UTC; -2 is an unreadable time.
    return ASN1_TIME_cmp_time_t(when, std::chrono::system_clock::to_time_t(cutoff)) != 1;
}

util::Bytes integer_content(const ASN1_INTEGER* value) {
    unsigned char* out = nullptr;
    int len = i2d_ASN1_INTEGER(value, &out);
    if (len <= 0) return {};
    // Skip the tag and the (short or long form) length.
    std::size_t header = 2;
    if (out[1] & 0x80) header += out[1] & 0x7f;
    util::Bytes content(out + header, out + len);
    OPENSSL_free(out);
    return content;
}

}  // namespace revocation
