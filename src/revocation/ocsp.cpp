/*
 * Builds OCSP requests and judges the responses, leaving the transfer to the caller. ocsp_cert_id
 * identifies a certificate by hashes of its issuer's name and key plus its serial number;
 * ocsp_request wraps that identifier for sending, and parse_ocsp looks for the same one in the
 * reply. A response's signature is verified before any of its entries is read, and whatever cannot
 * be verified or matched becomes "no answer".
 */
#include "revocation/ocsp.hpp"

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <array>

#include "revocation/x509.hpp"
#include "util/der_writer.hpp"

namespace revocation {
namespace {

constexpr const char* kSha1Oid = "1.3.14.3.2.26";

// The buffer fits the largest digest OpenSSL offers; `len` cuts the result to the 20 bytes of
// SHA-1.
std::optional<util::Bytes> sha1(std::span<const std::uint8_t> data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1) return std::nullopt;
    return util::Bytes(md.begin(), md.begin() + len);
}

// The signature covers the encoded response data, not the whole message. ASN1_item_verify returns
// 0 for a mismatch and a negative value for an error, hence the comparison with 1. A null key, as
// from a certificate whose key cannot be decoded, counts as not signed.
bool signed_with(const OCSP_BASICRESP* basic, EVP_PKEY* key) {
    if (!key) return false;
    return ASN1_item_verify(ASN1_ITEM_rptr(OCSP_RESPDATA), OCSP_resp_get0_tbs_sigalg(basic),
                            OCSP_resp_get0_signature(basic), OCSP_resp_get0_respdata(basic), key) == 1;
}

// A certificate carried in the response that the issuer signed and that is
// meant for OCSP signing (its extended key usage says so explicitly).
bool authorised_delegate(X509* candidate, EVP_PKEY* issuer_key) {
    if (X509_verify(candidate, issuer_key) != 1) return false;
    // Must come before the usage test: without the extension OpenSSL returns a value with all bits
    // set, so a certificate that names no usage would pass as an OCSP signer.
    if (!(X509_get_extension_flags(candidate) & EXFLAG_XKUSAGE)) return false;
    return (X509_get_extended_key_usage(candidate) & XKU_OCSP_SIGN) != 0;
}

bool signed_by_issuer_or_delegate(const OCSP_BASICRESP* basic, const X509* issuer) {
    EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
    if (!issuer_key) return false;
    if (signed_with(basic, issuer_key)) return true;
    // Reached when the issuer did not sign the response itself. A delegate must be signed directly
    // by the issuer; longer chains are not followed. Without carried certificates the count is not
    // positive and the loop is skipped.
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* candidate = sk_X509_value(certs, i);
        if (authorised_delegate(candidate, issuer_key) && signed_with(basic, X509_get0_pubkey(candidate))) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> ocsp_url(const X509* cert) {
    int crit = 0;
    auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, &crit, nullptr));
    if (!info) return std::nullopt;  // absent, repeated (crit -2) or undecodable
    std::optional<std::string> url;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info) && !url; ++i) {
        const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(info, i);
        // The location is a union, so its type must be known to be a URI before the text below is
        // read.
        if (OBJ_obj2nid(ad->method) != NID_ad_OCSP || ad->location->type != GEN_URI) continue;
        url = asn1_text(ad->location->d.uniformResourceIdentifier);
    }
    AUTHORITY_INFO_ACCESS_free(info);
    return url;
}

util::Result<util::Bytes> ocsp_cert_id(const X509* cert, const X509* issuer) {
    unsigned char* name_der = nullptr;
    // With a null output pointer i2d allocates the buffer, which has to be freed here. The hash
    // results are tested only after that, so a failed digest does not leak it.
    int name_len = i2d_X509_NAME(X509_get_subject_name(issuer), &name_der);
    if (name_len <= 0) return util::fail("encode issuer name");
    auto name_hash = sha1({name_der, static_cast<std::size_t>(name_len)});
    OPENSSL_free(name_der);

    const ASN1_BIT_STRING* key_bits = X509_get0_pubkey_bitstr(issuer);
    if (!key_bits) return util::fail("issuer public key");
    // Hashes only the key bits: the tag, the length and the unused-bits byte of the BIT STRING are
    // not part of an ASN1_STRING's data, and OCSP leaves them out of the key hash.
    auto key_hash = sha1({ASN1_STRING_get0_data(key_bits), static_cast<std::size_t>(ASN1_STRING_length(key_bits))});
    if (!name_hash || !key_hash) return util::fail("SHA-1");

    namespace der = util::der;
    util::Bytes serial = integer_content(X509_get0_serialNumber(cert));
    if (serial.empty()) return util::fail("serial number");
    return der::sequence({der::sequence({der::oid(kSha1Oid), der::null()}), der::octet_string(*name_hash),
                          der::octet_string(*key_hash), der::tlv(der::kInteger, serial)});
}

// Wraps the identifier in four nested sequences, from the inside out. With a 16-byte serial the
// identifier takes 75 bytes, and each layer adds a tag and a length byte, so the request comes to
// 83.
util::Bytes ocsp_request(std::span<const std::uint8_t> cert_id) {
    namespace der = util::der;
    util::Bytes request = der::sequence({cert_id});     // Request { reqCert }
    util::Bytes request_list = der::sequence({request});
    util::Bytes tbs_request = der::sequence({request_list});
    return der::sequence({tbs_request});                // OCSPRequest { tbsRequest }
}

StatusAnswer parse_ocsp(std::span<const std::uint8_t> response, const X509* issuer,
                        std::span<const std::uint8_t> cert_id, const OcspCheckTime& time) {
    const unsigned char* p = response.data();
    // d2i moves the pointer it is given past what it read, so it gets `p` and not the span's own
    // pointer; `p` is set anew for the identifier below.
    OcspResponsePtr decoded(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size())));
    if (!decoded || OCSP_response_status(decoded.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return StatusAnswer::none();
    OcspBasicPtr basic(OCSP_response_get1_basic(decoded.get()));
    if (!basic || !signed_by_issuer_or_delegate(basic.get(), issuer)) return StatusAnswer::none();

    p = cert_id.data();
    OcspCertIdPtr wanted(d2i_OCSP_CERTID(nullptr, &p, static_cast<long>(cert_id.size())));
    if (!wanted) return StatusAnswer::none();
    for (int i = 0; i < OCSP_resp_count(basic.get()); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
        // The comparison includes the hash algorithm, so an entry identified with SHA-256 hashes
        // does not match even if it means the same certificate.
        if (OCSP_id_cmp(OCSP_SINGLERESP_get0_id(single), wanted.get()) != 0) continue;
        int reason = 0;
        ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
        int status = OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
        // Comes before the status, so an outdated entry gives no answer whatever it says. With a
        // skew of 5 minutes, a nextUpdate of 12:00 still holds at 12:04, because it is compared
        // with 11:59. An entry without nextUpdate has no such limit.
        if (next_update && time_passed(next_update, time.now - time.skew)) return StatusAnswer::none();
        if (status == V_OCSP_CERTSTATUS_GOOD) return StatusAnswer::good();
        if (status == V_OCSP_CERTSTATUS_REVOKED) return StatusAnswer::revoked(kRevokedByOcsp);
        // The first matching entry settles the result. The status "unknown" ends here as no
        // answer, so the CRL can still be asked.
        return StatusAnswer::none();
    }
    return StatusAnswer::none();
}

}  // namespace revocation
