// Signs one PDF the way the application does (incremental update, PAdES CMS),
// with the key in a PEM file standing in for the token, for pdf_sign.sh.
//   kk_pdf_bench KEY.pem CERT.der IN.pdf OUT.pdf [STAMP.png [PLACEMENT-JSON]] [-- CHAIN.der...]
#include <cstdio>
#include <string>
#include <vector>

#include "signing/key_file_signer.hpp"
#include "runtime/runtime.hpp"
#include "signing/pdf/sign_pdf.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc), chain_files;
    // Splits the command line at "--": KEY CERT IN OUT -- A B leaves four entries in args and puts
    // A and B in chain_files. The copy has to come before the erase, which removes those entries
    // and invalidates dash.
    if (auto dash = std::find(args.begin(), args.end(), "--"); dash != args.end()) {
        chain_files.assign(dash + 1, args.end());
        args.erase(dash, args.end());
    }
    if (args.size() < 4 || args.size() > 6) {
        std::fprintf(stderr, "usage: %s KEY.pem CERT.der IN.pdf OUT.pdf [STAMP [PLACEMENT]] [-- CHAIN.der...]\n",
                     argv[0]);
        return 2;
    }
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    };
    auto cert = util::read_file(args[1]);
    if (!cert) return fail(cert.error());
    // The certificate is read first because loading the key takes its bytes as well.
    auto signer = signing::KeyFileSigner::load(args[0], *cert);
    if (!signer) return fail(signer.error());
    std::vector<util::Bytes> chain;
    for (const auto& f : chain_files) {
        auto der = util::read_file(f);
        if (!der) return fail(der.error());
        chain.push_back(std::move(*der));
    }
    // The request holds only a pointer to the pool, so workers must outlive the signing call
    // below.
    runtime::Workers workers;
    signing::pdf::PdfSignRequest request{args[2], std::nullopt, std::nullopt, args[3], &workers};
    if (args.size() >= 5) {
        auto stamp = util::read_file(args[4]);
        if (!stamp) return fail(stamp.error());
        request.stamp = std::move(*stamp);
    }
    // Arguments are positional, so a placement can only be given together with a stamp; without
    // one, the request keeps its nullopt.
    if (args.size() == 6) {
        auto placement = signing::pdf::placement_from_json_text(args[5]);
        if (!placement) return fail(placement.error());
        request.placement = *placement;
    }
    // The chain is moved into the CMS builder and is not to be used afterwards; the signer stays
    // owned by main for the whole call.
    auto out = signing::pdf::sign_pdf_with(request, signing::pdf::pades_cms(*signer, std::move(chain)));
    if (!out) return fail(out.error());
    std::printf("%s\n", out->path.c_str());
    return 0;
}
