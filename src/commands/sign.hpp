#pragma once
// File signing commands: sign a file into the private temp folder, save that
// output where the user chose, check a certificate's revocation, verify a
// detached signature.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/answer.hpp"
#include "ops/services.hpp"
#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "runtime/runtime.hpp"
#include "signing/pdf/placement.hpp"
#include "util/secure_buffer.hpp"

namespace commands {

// "{stem}_signed_{milliseconds}.{pdf|p7s}": the stem is the file name
// without its last extension ("document" when the path has no file name).
std::string temp_output_name(const std::string& file_path, std::chrono::system_clock::time_point now);

// The outputs this process's sign_file wrote and nobody has saved yet, each
// known by its path and the file's device and inode, so that a file put in
// its place is not taken for it. Any thread.
class SignedOutputs {
public:
    void add(const std::filesystem::path& path);
    // Whether `path` is such an output, still the very file that was written.
    bool holds(const std::filesystem::path& path) const;
    void remove(const std::filesystem::path& path);

private:
    struct Entry {
        std::filesystem::path path;
        dev_t dev;
        ino_t ino;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

struct SignInput {
    std::string file_path;
    pkcs11::TokenInfo token;
    util::SecureString pin;
    pkcs11::CertInfo cert;
    std::optional<std::string> stamp_b64;
    std::optional<signing::pdf::Placement> placement;
};

// The revocation check first (its text ends the command before anything
// else happens), then the stamp (the argument, else the saved stamp), then
// one job signing into the temp folder. Answers the SignResult.
boost::asio::awaitable<Answer> sign_file(runtime::Runtime& rt, const ops::Services& services, SignedOutputs& outputs,
                                         SignInput input);

// Blocking: copies an output of sign_file to `dest_path` (through a temp file
// beside it, synced and renamed) and removes the output.
Answer finalize_signed_file_blocking(SignedOutputs& outputs, const std::string& temp_path,
                                     const std::string& dest_path);

boost::asio::awaitable<Answer> check_revocation(runtime::Runtime& rt, const ops::Services& services,
                                                pkcs11::CertInfo cert);

// Blocking: true when the signature verifies; every failure is the verifier's text.
Answer verify_file_blocking(const std::string& file_path, const std::string& sig_path);

// Blocking: the CertInfo (slot 0, no key id) of the certificate a ".p7s"
// names as its signer, for showing who signed and checking its revocation;
// the verifier's texts for a file it cannot read.
Answer signature_signer_blocking(const std::string& sig_path);

}  // namespace commands
