#include "signing/sign_file.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "util/files.hpp"
#include "util/page_texts.hpp"

namespace signing {

bool is_pdf_path(const std::string& path) {
    // Only the last four characters matter, and no character outside ASCII
    // lower-cases to '.', 'p', 'd' or 'f', so an ASCII fold of them is the
    // same test as lower-casing the whole path.
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".pdf";
}

void to_json(nlohmann::ordered_json& j, const SignResult& r) {
    j = nlohmann::ordered_json::object();
    j["output_path"] = r.output_path;
    j["algorithm"] = r.algorithm;
}

std::string default_p7s_path(const std::string& path) { return path + ".p7s"; }

util::Result<SignResult> sign_detached(const std::string& path, Signer& signer, const std::vector<Bytes>& chain,
                                       const std::optional<std::string>& output) {
    auto digest = sha256_file(path);
    if (!digest) return util::fail(digest.error().context(util::page_texts::kCannotReadFile));

    // The signature covers the file's SHA-256 directly: no signed attributes.
    // A signer that hashes for itself is handed the file again, in chunks.
    util::Error read_error;
    ContentSource source = [&]() -> ChunkReader {
        auto file = std::make_shared<util::Result<FileReader>>(FileReader::open(path));
        return [&read_error, file](std::span<std::uint8_t> buffer) -> util::Result<std::size_t> {
            auto n = *file ? (*file)->read(buffer) : util::fail(file->error());
            if (!n) read_error = n.error();
            return n;
        };
    };
    auto signature = signer.sign_content(*digest, source);
    if (!read_error.empty()) return util::fail(read_error.context(util::page_texts::kCannotReadFile));
    if (!signature) return util::fail(signature.error());

    ByteView cert = signer.certificate();
    auto ids = issuer_and_serial(cert);
    if (!ids) {
        const util::Error decoding(util::Kind::Parse, ids.error().text);
        switch (ids.error().step) {
            case CertFieldError::kParse: return util::fail(decoding.context("Cannot parse certificate"));
            case CertFieldError::kIssuer: return util::fail(decoding.context("Cannot encode issuer"));
            case CertFieldError::kSerial: return util::fail(decoding.context("Cannot encode serial"));
        }
    }
    if (auto ok = check_signature(cert, *digest, *signature); !ok) return util::fail(ok.error());

    Bytes p7s = build_pkcs7_detached(cert, ids->issuer, ids->serial, *signature, chain);
    std::string out = output.value_or(default_p7s_path(path));
    // The message carries the system error alone: the temporary name the write
    // went through is nothing the user chose.
    std::error_code cause;
    if (auto ok = util::write_file_atomic(out, p7s, &cause); !ok)
        return util::fail(util::Kind::Io, "Cannot write .p7s: " + cause.message());
    return SignResult{out, kDetachedAlgorithm};
}

}  // namespace signing
