#pragma once
// Detached file signing (".p7s"), and what a file signing answers. Which
// file becomes a signed PDF and which a ".p7s" is decided by is_pdf_path.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "signing/signer.hpp"
#include "util/result.hpp"

namespace signing {

// What a successful signing wrote.
struct SignResult {
    std::string output_path;
    std::string algorithm;  // "SHA256withRSA (PAdES)" for a PDF, "SHA256withRSA" for a ".p7s"
};

// The keys in declared order. Only the ordered JSON type takes the record: the
// sorted one would put `algorithm` first.
void to_json(nlohmann::ordered_json& j, const SignResult& r);

inline constexpr const char* kDetachedAlgorithm = "SHA256withRSA";
inline constexpr const char* kPadesAlgorithm = "SHA256withRSA (PAdES)";

// Whether a path goes to PDF signing: it ends in ".pdf" in any letter case.
bool is_pdf_path(const std::string& path);

// "{path}.p7s": report.docx gives report.docx.p7s.
std::string default_p7s_path(const std::string& path);

// Signs the file's SHA-256 (read in chunks, never whole) with `signer`, checks
// the signature against the signer's certificate and writes the ".p7s" to
// `output` (default_p7s_path when none) whole or not at all. `chain`: the CA
// certificates above the signer's, nearest first.
util::Result<SignResult> sign_detached(const std::string& path, Signer& signer, const std::vector<Bytes>& chain,
                                       const std::optional<std::string>& output);

}  // namespace signing
