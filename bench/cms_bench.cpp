// Signs one file as a detached ".p7s" the way the application does, for the
// side-by-side timing in cms_sign.sh.
//   kk_cms_bench key KEY.pem CERT.der FILE OUT
//   kk_cms_bench token MODULE LABEL SERIAL PIN KEY_ID_HEX CERT.der FILE OUT
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/cert_info.hpp"
#include "bench_token.hpp"
#include "signing/key_file_signer.hpp"
#include "signing/sign_file.hpp"
#include "signing/token_signer.hpp"
#include "util/files.hpp"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    std::unique_ptr<signing::Signer> signer;
    std::string file, out;
    if (a.size() == 5 && a[0] == "key") {
        auto cert = util::read_file(a[2]);
        if (!cert) return fail(cert.error());
        auto key = signing::KeyFileSigner::load(a[1], *cert);
        if (!key) return fail(key.error());
        signer = std::make_unique<signing::KeyFileSigner>(std::move(*key));
        file = a[3], out = a[4];
    } else if (a.size() == 9 && a[0] == "token") {
        auto records = bench_token(a[1], a[2], a[3], a[5], a[6]);
        if (!records) return fail(records.error());
        signer = std::make_unique<signing::TokenSigner>(records->first, util::SecureString(a[4]), records->second);
        file = a[7], out = a[8];
    } else {
        std::fprintf(stderr,
                     "usage: kk_cms_bench key KEY.pem CERT.der FILE OUT\n"
                     "       kk_cms_bench token MODULE LABEL SERIAL PIN KEY_ID_HEX CERT.der FILE OUT\n");
        return 2;
    }
    auto r = signing::sign_detached(file, *signer, {}, out);
    if (!r) return fail(r.error());
    std::printf("%s\n", r->output_path.c_str());
    return 0;
}
