/*
 * Runs external programs and builds the throwaway PKI and SoftHSM tokens on top of them. Commands
 * go through run, which captures output and exit code; run_ok adds a test expectation, and the
 * certificate and token helpers are mostly sequences of run_ok calls. State shared by the whole
 * process is the mutex-guarded list of permitted drivers, the PKI built on first use, and the
 * SOFTHSM2_CONF variable, which a SoftHsm must set before the token tools start. A driver provider
 * is registered during static initialisation.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "pkcs11/discovery.hpp"

extern char** environ;

namespace kktest {

namespace {

struct AllowedDrivers {
    std::mutex mutex;
    std::vector<fs::path> paths{SoftHsm::kModule};
};

// A function-local static is built on first use, so the list is ready even when another source
// file's static initialiser asks for it.
AllowedDrivers& allowed_drivers() {
    static AllowedDrivers allowed;
    return allowed;
}

// The initialiser exists for its side effect: it registers the callback before any test runs. The
// callback copies the paths under the lock each time it is called, so a path added by allow_driver
// appears in the next list it builds.
const bool drivers_listed = [] {
    pkcs11::set_driver_list([] {
        std::vector<fs::path> list = pkcs11::bundled_driver_paths();
        std::lock_guard lock(allowed_drivers().mutex);
        list.insert(list.end(), allowed_drivers().paths.begin(), allowed_drivers().paths.end());
        return list;
    });
    return true;
}();

}  // namespace

void allow_driver(const fs::path& path) {
    std::lock_guard lock(allowed_drivers().mutex);
    allowed_drivers().paths.push_back(path);
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "kktest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

CommandResult run(const std::vector<std::string>& argv) {
    int pipefd[2];
    // Close-on-exec drops the original pipe ends in the child; the copies made by dup2 onto 1 and
    // 2 stay open across exec.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // argv must hold at least the program name, since args[0] is what gets looked up in PATH.
    // Failure comes back as the return value, and exit_code then keeps its default of -1.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    CommandResult result;
    if (rc != 0) {
        ::close(pipefd[0]);
        result.output = "cannot start " + argv[0];
        return result;
    }
    // Output is drained to end of file before waitpid: a child that fills the pipe would otherwise
    // block on writing while the parent waits for it to exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal maps above 128, so SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string run_ok(const std::vector<std::string>& argv) {
    auto r = run(argv);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // EXPECT_EQ records the failure without stopping, so callers carry on and still receive the
    // output.
    EXPECT_EQ(r.exit_code, 0) << line << "\n" << r.output;
    return r.output;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

util::Bytes read_bytes(const fs::path& path) {
    auto s = read_file(path);
    return util::Bytes(s.begin(), s.end());
}

const Pki& Pki::shared() {
    // Initialised once, even with several threads calling; if the script fails, the exception
    // leaves it uninitialised and the next call tries again.
    static const Pki pki = [] {
        Pki p;
        p.dir = KK_TEST_PKI_DIR;
        auto r = run({"bash", std::string(KK_PEERS_DIR) + "/make_pki.sh", p.dir.string()});
        if (r.exit_code != 0) throw std::runtime_error("make_pki.sh failed: " + r.output);
        return p;
    }();
    return pki;
}

util::Bytes Pki::der_bytes(const std::string& name) const { return read_bytes(der(name)); }

signing::KeyFileSigner pki_signer(const std::string& key_name, const std::string& cert_name) {
    const auto& pki = Pki::shared();
    auto s = signing::KeyFileSigner::load(pki.key(key_name), pki.der_bytes(cert_name));
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
}

std::vector<util::Bytes> Pki::trusted_cas() const {
    return {der_bytes("subca"), der_bytes("inter"), der_bytes("natca"), der_bytes("root")};
}

fs::path issue_cert(const fs::path& pki_dir, const std::string& name, const std::string& subject,
                    const std::string& section, const std::string& issuer, const std::string& extra_ext) {
    std::string extra_file;
    if (!extra_ext.empty()) {
        extra_file = (pki_dir / (name + ".ext")).string();
        write_file(extra_file, extra_ext + "\n");
    }
    std::vector<std::string> argv = {"bash", std::string(KK_PEERS_DIR) + "/make_pki.sh", "issue",
                                     pki_dir.string(), name, subject, section, issuer};
    if (!extra_file.empty()) argv.push_back(extra_file);
    run_ok(argv);
    return pki_dir / (name + ".pem");
}

SoftHsm::SoftHsm() {
    fs::create_directories(dir_ / "tokens");
    write_file(dir_ / "softhsm2.conf", "directories.tokendir = " + (dir_ / "tokens").string() +
                                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
}

std::string SoftHsm::init_token(const std::string& label, const std::string& so_pin,
                                const std::string& user_pin) {
    run_ok({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", so_pin, "--pin", user_pin});
    auto out = run_ok({"softhsm2-util", "--show-slots"});
    // The serial of the token just made: the "Serial number:" after its label.
    auto at = out.find("Label:            " + label);
    if (at == std::string::npos) return {};
    auto s = out.rfind("Serial number:", at);
    if (s == std::string::npos) return {};
    // The serial line is found by searching backwards from the label; 14 is the length of "Serial
    // number:", and the padding after it is skipped.
    auto start = out.find_first_not_of(' ', s + 14);
    return out.substr(start, out.find('\n', start) - start);
}

void SoftHsm::import_key_and_cert(const std::string& token_label, const fs::path& key_pem,
                                  const fs::path& cert_pem, const std::string& id_hex, const std::string& label,
                                  const std::string& user_pin) {
    run_ok({"softhsm2-util", "--import", key_pem.string(), "--token", token_label, "--label", label, "--id",
            id_hex, "--pin", user_pin});
    // The certificate is converted from PEM to DER before being written, and it shares the key's
    // id and label so that the two can be matched on the token.
    fs::path der = dir_ / ("cert-" + id_hex + ".der");
    run_ok({"openssl", "x509", "-in", cert_pem.string(), "-outform", "DER", "-out", der.string()});
    run_ok({"pkcs11-tool", "--module", kModule, "--token-label", token_label, "--login", "--pin", user_pin,
            "--write-object", der.string(), "--type", "cert", "--id", id_hex, "--label", label});
}

}  // namespace kktest
