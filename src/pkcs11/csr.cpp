/*
 * Builds a certification request in two steps, because the signature covers the encoded info. The
 * caller encodes request_info, has those bytes signed, and passes both to request; pem then wraps
 * the result as text.
 */
#include "pkcs11/csr.hpp"

#include "util/der_writer.hpp"

namespace pkcs11::csr {

namespace der = util::der;

namespace {

const char* const kRsaEncryption = "1.2.840.113549.1.1.1";
const char* const kSha256WithRsa = "1.2.840.113549.1.1.11";
const char* const kCommonName = "2.5.4.3";

// Both algorithms used here carry an explicit NULL as parameters.
util::Bytes algorithm(const char* oid) { return der::sequence({der::oid(oid), der::null()}); }

}  // namespace

util::Bytes request_info(std::string_view common_name, std::span<const std::uint8_t> modulus,
                         std::span<const std::uint8_t> exponent) {
    auto subject = der::sequence({der::set({der::sequence({der::oid(kCommonName), der::utf8_string(common_name)})})});
    auto rsa_key = der::sequence({der::integer_unsigned(modulus), der::integer_unsigned(exponent)});
    auto spki = der::sequence({algorithm(kRsaEncryption), der::bit_string(rsa_key)});
    auto no_attributes = der::implicit_constructed(0, {});
    return der::sequence({der::integer(0), subject, spki, no_attributes});
}

util::Bytes request(std::span<const std::uint8_t> info, std::span<const std::uint8_t> signature) {
    // The info goes in as the bytes given, not encoded again, so the signature still matches them.
    return der::sequence({info, algorithm(kSha256WithRsa), der::bit_string(signature)});
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der_bytes) {
    auto body = util::base64_encode(der_bytes);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // A body of 100 characters gives lines of 64 and 36; an empty one gives no line between header
    // and footer.
    for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

}  // namespace pkcs11::csr
