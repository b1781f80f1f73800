#include "signing/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/x509.h>

#include "signing/cms.hpp"
#include "signing/der_reader.hpp"
#include "signing/digest.hpp"
#include "signing/openssl_util.hpp"
#include "util/der_writer.hpp"
#include "util/files.hpp"

namespace signing {
namespace {

using View = std::span<const std::uint8_t>;

// What the walk of the SignedData yields.
struct DetachedSignature {
    View certificates;  // content of the [0] certificates field
    View signer_id;     // content of the IssuerAndSerialNumber
    View signature;
};

util::Result<DetachedSignature> walk(View p7s) {
    std::size_t pos = 0;
    auto content_info = read_der_header(p7s, pos, 0x30);
    if (!content_info) return util::fail(content_info.error());
    pos = 0;
    if (auto t = read_der_header(*content_info, pos, 0x06); !t) return util::fail(t.error());
    auto explicit_content = read_der_header(*content_info, pos, 0xA0);
    if (!explicit_content) return util::fail(explicit_content.error());
    pos = 0;
    auto signed_data = read_der_header(*explicit_content, pos, 0x30);
    if (!signed_data) return util::fail(signed_data.error());

    pos = 0;
    for (std::uint8_t tag : {0x02, 0x31, 0x30})  // version, digestAlgorithms, encapContentInfo
        if (auto r = read_der_header(*signed_data, pos, tag); !r) return util::fail(r.error());
    auto certificates = read_der_header(*signed_data, pos, 0xA0);
    if (!certificates) return util::fail(certificates.error());
    std::size_t first_cert = 0;  // at least one certificate must be there
    if (auto r = read_der_header(*certificates, first_cert, 0x30); !r) return util::fail(r.error());
    auto signer_infos = read_der_header(*signed_data, pos, 0x31);
    if (!signer_infos) return util::fail(signer_infos.error());
    pos = 0;
    auto signer_info = read_der_header(*signer_infos, pos, 0x30);
    if (!signer_info) return util::fail(signer_info.error());

    pos = 0;
    if (auto r = read_der_header(*signer_info, pos, 0x02); !r) return util::fail(r.error());
    auto sid = read_der_header(*signer_info, pos, 0x30);
    if (!sid) return util::fail(sid.error());
    for (std::uint8_t tag : {0x30, 0x30})  // digestAlgorithm, signatureAlgorithm
        if (auto r = read_der_header(*signer_info, pos, tag); !r) return util::fail(r.error());
    auto signature = read_der_header(*signer_info, pos, 0x04);
    if (!signature) return util::fail(signature.error());
    return DetachedSignature{*certificates, *sid, *signature};
}

// The issuer and serial number that an IssuerAndSerialNumber names; null
// members when it cannot be decoded (then no certificate matches).
struct SignerId {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> issuer{nullptr, X509_NAME_free};
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial{nullptr, ASN1_INTEGER_free};
};

SignerId decode_signer_id(View sid) {
    SignerId id;
    std::size_t pos = 0;
    if (!read_der_header(sid, pos, 0x30)) return id;
    std::size_t serial_start = pos;
    if (!read_der_header(sid, pos, 0x02)) return id;
    const unsigned char* p = sid.data();
    id.issuer.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(serial_start)));
    p = sid.data() + serial_start;
    id.serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(pos - serial_start)));
    return id;
}

// The certificate among `certificates` whose issuer and serial number are the
// ones the signer identifier names; a null handle when none matches. A
// certificate that cannot be decoded fails the search with the decoder's text.
util::Result<ossl::X509Ptr> find_signer(View certificates, View sid) {
    SignerId id = decode_signer_id(sid);
    for (std::size_t pos = 0; pos < certificates.size();) {
        auto cert = read_der_header(certificates, pos, 0x30);
        if (!cert) return util::fail(cert.error());
        auto x509 = ossl::decode_certificate(util::der::tlv(0x30, *cert));
        if (!x509) return util::fail(x509.error());
        if (id.issuer && id.serial && X509_NAME_cmp(X509_get_issuer_name(x509->get()), id.issuer.get()) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(x509->get()), id.serial.get()) == 0)
            return std::move(*x509);
    }
    return ossl::X509Ptr{};
}

}  // namespace

util::Result<bool> verify_file(const std::filesystem::path& file, const std::filesystem::path& signature_path) {
    // The file is hashed in chunks later; opening it first keeps its error ahead
    // of the signature's.
    if (int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
        return util::fail("Cannot read file: open " + file.string() + ": " + std::strerror(errno));
    else
        ::close(fd);
    auto p7s = util::read_file(signature_path);
    if (!p7s) return util::fail("Cannot read .p7s: " + p7s.error());

    auto parts = walk(*p7s);
    if (!parts) return util::fail("Cannot parse .p7s: " + parts.error());

    auto signer = find_signer(parts->certificates, parts->signer_id);
    if (!signer) return util::fail("Cannot parse cert: " + signer.error());
    if (!*signer) return util::fail("Signature invalid: no certificate in the signature matches its signer");

    EVP_PKEY* key = X509_get0_pubkey(signer->get());
    if (key == nullptr) return util::fail("Cannot encode SPKI: " + ossl::last_error());
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return util::fail("Cannot parse RSA key: not an RSA key");
    if (parts->signature.empty()) return util::fail("Invalid signature bytes: empty signature");

    auto digest = sha256_file(file);
    if (!digest) return util::fail("Cannot read file: " + digest.error());
    if (auto ok = ossl::verify_rsa_sha256_digest(key, *digest, parts->signature); !ok)
        return util::fail("Signature invalid: " + ok.error());
    return true;
}

}  // namespace signing
