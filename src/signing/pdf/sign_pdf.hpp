#pragma once
// Signing a PDF by incremental update: the source bytes stay as they are and
// an update is appended that adds the signature field and its widget (with
// the stamp when one is given), the signature dictionary whose /Contents
// receives the CMS, and the updated form.
//
// A stamp on several pages is one signature field whose single widget sits
// on the first of them, and on each other page a plain stamp annotation
// (print, read-only, locked) showing the same appearance, all in the one
// update the signature covers: every reader then finds exactly one
// signature, and an annotation never belongs to more than one page. A
// document certified for form filling and signing gets no annotation but
// the signature's widget, or has its own empty signature field filled.
//
// How the CMS is made is a strategy: the signer hands over the SHA-256 of the
// signed byte ranges and embeds whatever DER comes back.
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qpdf/QPDFObjGen.hh>

#include "signing/pdf/certification.hpp"
#include "signing/pdf/placement.hpp"
#include "signing/pdf/stamp.hpp"
#include "signing/signer.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"

namespace runtime {
class Workers;
}

namespace signing::pdf {

namespace fs = std::filesystem;

inline constexpr std::size_t kReservedCmsBytes = 16384;
inline constexpr std::string_view kByteRangePlaceholder = "[0 1111111110 1111111120 1111111130]";
inline constexpr std::string_view kEncryptedRefusal =
    "PDF нь хамгаалалттай (encrypted) тул гарын үсэг зурах боломжгүй";

inline constexpr std::string_view kCertifiedNoChanges =
    "PDF нь өөрчлөлт оруулахыг хориглосон баталгаажуулалттай (DocMDP) тул гарын үсэг зурах боломжгүй";

// Warnings of a signing whose stamp a certification (DocMDP, form filling
// and signing allowed) kept from where the user put it.
inline constexpr std::string_view kCertifiedStampOnOnePage =
    "PDF нь баталгаажуулалттай (DocMDP) тул тамгыг зөвхөн нэг хуудсанд, гарын үсгийн хамт тавилаа. "
    "Зарим шалгах програм баталгаажуулсны дараа нэмсэн харагдах гарын үсгийг зөвшөөрөгдөөгүй өөрчлөлт гэж "
    "үзэж болно: тийм шалгалт шаардлагатай бол тамгагүйгээр дахин зурна уу.";
inline constexpr std::string_view kCertifiedSignedIntoField =
    "PDF нь баталгаажуулалттай (DocMDP) тул гарын үсгийг баримтад бэлдсэн гарын үсгийн талбарт зурлаа. "
    "Тамга таны сонгосон байрлалд биш, зөвхөн тэр талбарт харагдана (талбар нь харагдахгүй бол тамга ч "
    "харагдахгүй).";

using Digest = std::array<std::uint8_t, 32>;

// Makes the DER of the CMS SignedData for the digest of the signed byte
// ranges; its error text ends the signing unchanged.
using CmsBuilder = std::function<util::Result<util::Bytes>(const Digest& digest)>;

struct PdfSignRequest {
    fs::path input;
    std::optional<util::Bytes> stamp;        // PNG or JPEG picture
    std::optional<Placement> placement;      // default_placement() when absent
    std::optional<fs::path> output;          // signed_output_path(input) when absent
    // Hashes beside the copy; none: the copy hashes on the calling thread.
    runtime::Workers* workers = nullptr;
    // The signature's /M date; none: now. Give pades_cms the same time.
    std::optional<std::chrono::system_clock::time_point> signing_time;
};

// What a signing wrote, and what went wrong without failing it (a stamp
// picture that could not be drawn: the document is signed without it).
struct PdfSigned {
    fs::path path;
    std::vector<std::string> warnings;  // "stamp failed (non-fatal): {}", kCertified...
};

// Signs `request.input`; answers the path written. The output appears whole
// or not at all (written under a temporary name in its folder, then renamed).
util::Result<PdfSigned> sign_pdf_with(const PdfSignRequest& request, const CmsBuilder& make_cms);

// The PAdES CMS of this application: the four signed attributes over the
// digest (signing time `at`, or now), signed by `signer`, carrying `chain`
// (the CA certificates above the signer's, nearest first).
CmsBuilder pades_cms(Signer& signer, std::vector<util::Bytes> chain,
                     std::optional<std::chrono::system_clock::time_point> at = std::nullopt);

// Where the signature goes: a new field whose one widget is listed by
// `page` (none: a document without pages) and shows `stamp`, or the
// document's own empty signature field, filled (its widget then shows
// `stamp`).
struct SignatureSite {
    std::optional<QPDFObjGen> page;
    std::optional<StampAppearance> stamp;
    std::optional<EmptySignatureField> field;
};

// Ends the update with the signature: the field (new or filled), the form,
// and the signature dictionary, written last with its placeholders, then the
// cross-reference section. Answers the bytes the update has not yet handed
// to its sink. `signed_at`: the signature's /M date (UTC).
util::Result<std::string> build_incremental_update(UpdateDocument& update, const SignatureSite& site,
                                                   const std::tm& signed_at);


// Writes the CMS as hex over the /Contents placeholder whose "<" is at
// `contents_at` in `bytes`; "CMS {} bytes > reserved {}" when it is too long.
util::Status embed_cms(std::span<char> bytes, std::size_t contents_at, std::span<const std::uint8_t> cms);

// "Report.PDF" -> "Report_signed.pdf", "notes" -> "notes_signed.pdf".
fs::path signed_output_path(const fs::path& path);


}  // namespace signing::pdf
