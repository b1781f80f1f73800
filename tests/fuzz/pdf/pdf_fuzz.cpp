// A document from outside signed the way the application signs: PAdES CMS
// from a key-file signer, stamp on every page, output in the scratch folder.
#include "fuzz_support.hpp"
#include "signing/key_file_signer.hpp"
#include "signing/pdf/sign_pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto signer = signing::KeyFileSigner::load(fuzz::fixture_path("signer.key"), fuzz::fixture("signer.der")).value();
    static const util::Bytes stamp = fuzz::fixture("stamp.png");
    signing::pdf::PdfSignRequest request;
    request.input = fuzz::scratch_file("input.pdf", fuzz::bytes(data, size));
    request.output = fuzz::scratch_dir() / "output.pdf";
    request.stamp = stamp;
    request.placement = signing::pdf::Placement{0.1, 0.1, 0.3, std::nullopt, "all"};
    (void)signing::pdf::sign_pdf_with(request, signing::pdf::pades_cms(signer, {}));
    return 0;
}
