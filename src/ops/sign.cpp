/*
 * Signs a file or a byte string with a token key, behind a revocation gate that both operations
 * pass first. The token signer is built only after that gate, so a refused certificate never
 * reaches the token. File signing also reserves its output name before the signer exists, and
 * gives it up again on each failing return. Errors travel up unchanged from the layer that raised
 * them.
 */
#include "ops/sign.hpp"

#include <unistd.h>

#include "revocation/chain.hpp"
#include "revocation/check.hpp"
#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/pdf/sign_pdf.hpp"
#include "signing/token_signer.hpp"
#include "util/files.hpp"

namespace ops {
namespace fs = std::filesystem;
namespace {

// A name reserved in the temp folder: the file exists (created exclusively)
// until the signing renames its output over it, and is removed again when
// the signing fails.
class Reserved {
public:
    // The descriptor is closed at once because only the file's existence holds the name. The path
    // is read back from the created file, since it can differ from `name`.
    static util::Result<Reserved> make(const std::string& name) {
        auto file = util::temp::create_file(name);
        if (!file) return util::fail(file.error());
        ::close(file->fd);
        return Reserved(file->path);
    }
    // Marks the source as kept, so that destroying the temporary inside `make` does not delete the
    // file just reserved.
    Reserved(Reserved&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) { other.kept_ = true; }
    ~Reserved() {
        // The error_code overload does not throw, which matters in a destructor; a file that is
        // already gone is no problem.
        std::error_code ignored;
        if (!kept_) fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    explicit Reserved(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
    bool kept_ = false;
};

// Only the file name is used and the input's folder is dropped, since the output goes into the
// temp folder.
std::string default_output_name(const fs::path& input) {
    if (signing::is_pdf_path(input.string())) return signing::pdf::signed_output_path(input).filename().string();
    return signing::default_p7s_path(input.filename().string());
}

util::Status revocation_first(const Services& services, const SigningKey& signer) {
    if (!signer.check_revocation) return {};
    return check_revocation(services, signer.cert.raw_der);
}

}  // namespace

util::Status check_revocation(const Services& services, std::span<const std::uint8_t> cert_der) {
    return revocation::check_blocking(cert_der, services.revocation);
}

util::Result<SignedFile> sign_file(const Services& services, SigningKey signer, const FileToSign& file) {
    if (auto ok = revocation_first(services, signer); !ok) return util::fail(ok.error());
    const bool pdf = signing::is_pdf_path(file.input.string());
    auto output = Reserved::make(file.output_name.empty() ? default_output_name(file.input) : file.output_name);
    if (!output) return util::fail(output.error());

    // One login for every signature below; it ends with this signer.
    signing::TokenSigner key(std::move(signer.token), std::move(signer.pin), signer.cert);
    // Only the token and the PIN were moved out above, so `signer.cert` is still whole here.
    std::vector<util::Bytes> chain = revocation::cert_chain(signer.cert.raw_der, services.trusted_cas());
    SignedFile signed_file{output->path(), pdf ? signing::kPadesAlgorithm : signing::kDetachedAlgorithm, {}};
    if (pdf) {
        signing::pdf::PdfSignRequest request{file.input, std::nullopt, file.placement, output->path()};
        // A picture without a placement is not passed on, so such a PDF is signed without a stamp.
        if (file.placement) request.stamp = file.stamp;
        request.workers = services.workers;
        request.signing_time = services.signing_time;
        auto written = signing::pdf::sign_pdf_with(
            request, signing::pdf::pades_cms(key, std::move(chain), services.signing_time));
        if (!written) return util::fail(written.error());
        signed_file.warnings = std::move(written->warnings);
    } else {
        auto written = signing::sign_detached(file.input.string(), key, chain, output->path().string());
        if (!written) return util::fail(written.error());
    }
    // From here on the file belongs to the caller; any return before this line removes it.
    output->keep();
    return signed_file;
}

util::Result<util::Bytes> sign_bytes(const Services& services, SigningKey signer, std::span<const std::uint8_t> data) {
    if (auto ok = revocation_first(services, signer); !ok) return util::fail(ok.error());
    signing::TokenSigner key(std::move(signer.token), std::move(signer.pin), signer.cert);
    auto signature = key.sign(data);
    if (!signature) return util::fail(signature.error());
    // Verifies against the certificate over a separately computed digest, so a token key that does
    // not belong to the certificate gives an error and not a useless signature.
    if (auto ok = signing::check_signature(signer.cert.raw_der, signing::sha256(data), *signature); !ok)
        return util::fail(ok.error());
    return signature;
}

}  // namespace ops
