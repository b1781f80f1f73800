// Signs one file as a detached ".p7s" the way the application does, for the
// side-by-side timing in cms_sign.sh.
//   kk_cms_bench key KEY.pem CERT.der FILE OUT
#include <cstdio>
#include <string>

#include "signing/key_file_signer.hpp"
#include "signing/sign_file.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
    if (argc != 6 || std::string(argv[1]) != "key") {
        std::fprintf(stderr, "usage: %s key KEY.pem CERT.der FILE OUT\n", argv[0]);
        return 2;
    }
    auto cert = util::read_file(argv[3]);
    if (!cert) {
        std::fprintf(stderr, "%s\n", cert.error().c_str());
        return 1;
    }
    auto signer = signing::KeyFileSigner::load(argv[2], *cert);
    if (!signer) {
        std::fprintf(stderr, "%s\n", signer.error().c_str());
        return 1;
    }
    auto r = signing::sign_detached(argv[4], *signer, {}, std::string(argv[5]));
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    std::printf("%s\n", r->output_path.c_str());
    return 0;
}
