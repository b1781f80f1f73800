#pragma once
// Shared helpers for the native test suites: temporary folders, running peer
// programs (openssl, softhsm2-util, pkcs11-tool, pdfsig, ...), the throwaway
// PKI made by tests/peers/make_pki.sh and SoftHSM2 tokens.
#include <filesystem>
#include <string>
#include <vector>

#include "signing/key_file_signer.hpp"
#include "util/encoding.hpp"

namespace kktest {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs a program with arguments (no shell), capturing its output.
CommandResult run(const std::vector<std::string>& argv);
// Same, and fails the current test when the exit code is not 0.
std::string run_ok(const std::vector<std::string>& argv);

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
util::Bytes read_bytes(const fs::path& path);

// The shared throwaway PKI (made once per build tree, then reused).
// Names: root, natca, inter, subca, user, ocsp; see make_pki.sh.
class Pki {
public:
    static const Pki& shared();
    fs::path dir;
    fs::path pem(const std::string& name) const { return dir / (name + ".pem"); }
    fs::path der(const std::string& name) const { return dir / (name + ".der"); }
    fs::path key(const std::string& name) const { return dir / (name + ".key"); }
    util::Bytes der_bytes(const std::string& name) const;
    // The trusted CA list in installation order: subca, inter, natca, root
    // (also the user's chain, nearest first).
    std::vector<util::Bytes> trusted_cas() const;
};

// A signer over one of the PKI's key files and its certificate (default: the user).
signing::KeyFileSigner pki_signer(const std::string& key_name = "user", const std::string& cert_name = "user");

// Issues one more certificate into a private copy of the PKI's folder layout.
// `extra_ext` holds extension lines appended to the section (may be empty).
fs::path issue_cert(const fs::path& pki_dir, const std::string& name, const std::string& subject,
                    const std::string& section = "user", const std::string& issuer = "subca",
                    const std::string& extra_ext = "");

// The drivers a token record may name in tests: SoftHSM's module, the drivers
// beside the test program, and those a test adds here (its fake drivers).
// Any other path is refused by the token layer, as in the product.
void allow_driver(const fs::path& path);

// A private SoftHSM2 installation: its own config and token folder, selected
// through SOFTHSM2_CONF for this process and the peers it starts.
class SoftHsm {
public:
    SoftHsm();
    static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* kSoPin = "12345678";
    static constexpr const char* kUserPin = "1234";

    // Initialises a token in the first free slot; returns its serial.
    std::string init_token(const std::string& label, const std::string& so_pin = kSoPin,
                           const std::string& user_pin = kUserPin);
    // Puts a private key (PEM/PKCS#8) and its certificate on the token under the
    // given CKA_ID (hex) and label.
    void import_key_and_cert(const std::string& token_label, const fs::path& key_pem,
                             const fs::path& cert_pem, const std::string& id_hex,
                             const std::string& label, const std::string& user_pin = kUserPin);
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

}  // namespace kktest
