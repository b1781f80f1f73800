#include "signing/verify.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "revocation/x509.hpp"
#include "signing/der_reader.hpp"
#include "signing/digest.hpp"
#include "signing/openssl_util.hpp"
#include "util/certificate.hpp"
#include "util/der_writer.hpp"
#include "util/files.hpp"
#include "util/page_texts.hpp"

namespace signing {
namespace {

using View = std::span<const std::uint8_t>;

// What the walk of the SignedData yields.
struct DetachedSignature {
    View certificates;  // content of the [0] certificates field
    View signer_id;     // content of the IssuerAndSerialNumber
    View signature;
};

// The first members of a constructed value's content, which must carry
// `tags` in this order (members after them are not looked at).
util::Result<std::vector<View>> read_members(View content, std::initializer_list<std::uint8_t> tags) {
    std::vector<View> out;
    std::size_t pos = 0;
    for (std::uint8_t tag : tags) {
        auto member = read_der_header(content, pos, tag);
        if (!member) return util::fail(member.error());
        out.push_back(*member);
    }
    return out;
}

util::Result<DetachedSignature> walk(View p7s) {
    auto content_info = read_members(p7s, {0x30});
    if (!content_info) return util::fail(content_info.error());
    auto explicit_content = read_members((*content_info)[0], {0x06, 0xA0});
    if (!explicit_content) return util::fail(explicit_content.error());
    auto signed_data = read_members((*explicit_content)[1], {0x30});
    if (!signed_data) return util::fail(signed_data.error());
    // version, digestAlgorithms, encapContentInfo, certificates; the first
    // certificate is looked at before the walk goes on to the signerInfos, so
    // a problem there is the one reported.
    const View fields = (*signed_data)[0];
    std::size_t pos = 0;
    View certificates;
    for (std::uint8_t tag : {0x02, 0x31, 0x30, 0xA0}) {
        auto member = read_der_header(fields, pos, tag);
        if (!member) return util::fail(member.error());
        certificates = *member;
    }
    if (auto first_cert = read_members(certificates, {0x30}); !first_cert) return util::fail(first_cert.error());
    auto signer_infos = read_der_header(fields, pos, 0x31);
    if (!signer_infos) return util::fail(signer_infos.error());
    auto signer_info = read_members(*signer_infos, {0x30});
    if (!signer_info) return util::fail(signer_info.error());
    // version, sid, digestAlgorithm, signatureAlgorithm, signature
    auto info = read_members((*signer_info)[0], {0x02, 0x30, 0x30, 0x30, 0x04});
    if (!info) return util::fail(info.error());
    return DetachedSignature{certificates, (*info)[1], (*info)[4]};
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
        auto x509 = util::decode_certificate(util::der::tlv(0x30, *cert));
        if (!x509) return util::fail(x509.error());
        if (id.issuer && id.serial && X509_NAME_cmp(X509_get_issuer_name(x509->get()), id.issuer.get()) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(x509->get()), id.serial.get()) == 0)
            return std::move(*x509);
    }
    return ossl::X509Ptr{};
}

// The certificate's SubjectPublicKeyInfo encoded again and read as an RSA
// key. OpenSSL keeps a key it cannot decode as no key at all, so a malformed
// or foreign key shows up at the read, not at the encoding.
util::Result<ossl::PkeyPtr> rsa_key(const X509* cert) {
    ERR_clear_error();
    unsigned char* der = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length < 0) return util::fail("Cannot encode SPKI: " + ossl::last_error());
    const unsigned char* p = der;
    ossl::PkeyPtr key(d2i_PUBKEY(nullptr, &p, length));
    OPENSSL_free(der);
    if (!key) return util::fail("Cannot parse RSA key: " + ossl::last_error());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return util::fail("Cannot parse RSA key: not an RSA key");
    return key;
}

// The signature file's parts and its signer's certificate.
struct ReadSignature {
    util::Bytes p7s;
    DetachedSignature parts;
    ossl::X509Ptr signer;
};

util::Result<ReadSignature> read_signature(const std::filesystem::path& signature_path) {
    std::error_code cause;
    auto p7s = util::read_file(signature_path, &cause);
    if (!p7s)
        return util::fail(util::Error(util::Kind::Io, cause.message()).context(util::page_texts::kCannotReadSignature));
    ReadSignature read{std::move(*p7s), {}, {}};
    auto parts = walk(read.p7s);
    if (!parts) return util::fail(parts.error().context(util::page_texts::kCannotParseSignature));
    read.parts = *parts;
    auto signer = find_signer(parts->certificates, parts->signer_id);
    if (!signer) return util::fail(signer.error().context("Cannot parse cert"));
    if (!*signer) {
        const util::Error unmatched("no certificate in the signature matches its signer");
        return util::fail(unmatched.context(util::page_texts::kSignatureInvalid));
    }
    read.signer = std::move(*signer);
    return read;
}

}  // namespace

util::Result<util::Bytes> signer_certificate(const std::filesystem::path& signature_path) {
    auto read = read_signature(signature_path);
    if (!read) return util::fail(read.error());
    util::Bytes der = revocation::encode_cert(read->signer.get());
    if (der.empty()) return util::fail("Cannot encode cert: " + ossl::last_error());
    return der;
}

util::Result<bool> verify_file(const std::filesystem::path& file, const std::filesystem::path& signature_path) {
    // The file is hashed in chunks once the signature has been read; opening it
    // first keeps its error ahead of the signature's.
    auto reader = FileReader::open(file);
    if (!reader) return util::fail(reader.error().context(util::page_texts::kCannotReadFile));
    auto read = read_signature(signature_path);
    if (!read) return util::fail(read.error());
    const DetachedSignature* parts = &read->parts;

    auto key = rsa_key(read->signer.get());
    if (!key) return util::fail(key.error());
    EVP_PKEY* key_ptr = key->get();
    if (parts->signature.empty()) return util::fail("Invalid signature bytes: empty signature");

    auto digest = sha256_chunks([&](std::span<std::uint8_t> buffer) { return reader->read(buffer); });
    if (!digest) return util::fail(digest.error().context(util::page_texts::kCannotReadFile));
    if (auto ok = ossl::verify_rsa_sha256_digest(key_ptr, *digest, parts->signature); !ok)
        return util::fail(ok.error().context(util::page_texts::kSignatureInvalid));
    return true;
}

}  // namespace signing
