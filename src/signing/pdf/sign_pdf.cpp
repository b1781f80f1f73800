#include "signing/pdf/sign_pdf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include "revocation/chain.hpp"
#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/pdf/form.hpp"
#include "signing/pdf/input_source.hpp"
#include "signing/pdf/signed_output.hpp"
#include "signing/pdf/update.hpp"

namespace signing::pdf {
namespace {

constexpr std::size_t kContentsDigits = 2 * kReservedCmsBytes;
constexpr std::size_t kContentsLength = kContentsDigits + 2;  // with "<" and ">"

const std::string& contents_placeholder() {
    static const std::string text = "<" + std::string(kContentsDigits, '0') + ">";
    return text;
}

std::string errno_text() { return std::strerror(errno); }

// Closes the source file on every path.
struct Fd {
    explicit Fd(int v) : fd(v) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    int fd;
};

std::tm utc_now() {
    std::time_t now = std::time(nullptr);
    if (now < 0) now = 0;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return tm;
}

std::string pdf_date(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d+00'00'", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// UTCTime text "YYMMDDHHMMSSZ".
std::string utc_time_text(const std::tm& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return buf;
}

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

}  // namespace

util::Result<std::string> build_incremental_update(UpdateDocument& update,
                                                   const std::optional<StampAppearance>& stamp,
                                                   const std::vector<QPDFObjGen>& selection,
                                                   std::optional<QPDFObjGen> first_page) {
    const std::string date = pdf_date(utc_now());
    const std::string name = free_field_name(collect_field_names(update.source()));

    const int signature = update.add_object(
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M (" + date + ") /ByteRange " +
        std::string(kByteRangePlaceholder) + " /Contents " + contents_placeholder() + " >>");

    QPDFObjectHandle widget = update.reserve();
    const std::optional<QPDFObjGen> page = stamp ? std::optional(stamp->page) : first_page;

    std::string body = "<< /Type /Annot /Subtype /Widget /FT /Sig /Rect [";
    if (stamp) {
        for (std::size_t i = 0; i < 4; ++i) body += (i ? " " : "") + format_real(stamp->rect[i]);
        body += "] /AP << /N " + ref(stamp->appearance) + " >>";
    } else {
        body += "0 0 0 0]";
    }
    body += " /V " + ref(signature) + " /T (" + name + ") /F 132";
    if (page) body += " /P " + std::to_string(page->getObj()) + " " + std::to_string(page->getGen()) + " R";
    update.set_body(widget, body + " >>");

    if (page) {
        // A page the tree lists twice is one page object: list the widget once.
        std::set<QPDFObjGen> listed{*page};
        for (QPDFObjGen og : selection)
            if (listed.insert(og).second)
                if (auto s = update.append_reference(og, "/Annots", widget); !s) return util::fail(s.error());
        if (auto s = update.append_reference(*page, "/Annots", widget); !s) return util::fail(s.error());
    }
    if (auto s = update_form(update, widget); !s) return util::fail(s.error());
    return update.serialize();
}

util::Status embed_cms(std::span<char> bytes, std::size_t contents_at, std::span<const std::uint8_t> cms) {
    if (cms.size() > kReservedCmsBytes)
        return util::fail("CMS " + std::to_string(cms.size()) + " bytes > reserved " +
                          std::to_string(kReservedCmsBytes));
    if (contents_at + kContentsLength > bytes.size()) return util::fail("Contents placeholder not found");
    std::string hex = util::hex_lower(cms);
    hex.resize(kContentsDigits, '0');
    std::copy(hex.begin(), hex.end(), bytes.begin() + static_cast<std::ptrdiff_t>(contents_at + 1));
    return {};
}

fs::path signed_output_path(const fs::path& path) {
    std::string s = path.string();
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.size() >= 4 && lower.ends_with(".pdf")) s.resize(s.size() - 4);
    return fs::path(s + "_signed.pdf");
}

CmsBuilder pades_cms(Signer& signer, std::vector<util::Bytes> chain) {
    return [&signer, chain = std::move(chain)](const Digest& digest) {
        return sign_digest_with_attrs(signer, digest, utc_time_text(utc_now()), chain);
    };
}

util::Result<fs::path> sign_pdf(const PdfSignRequest& request, Signer& signer) {
    return sign_pdf_with(request, pades_cms(signer, revocation::cert_chain(signer.certificate())));
}

namespace {

// Opens the source in qpdf, which then reads objects on demand from `fd`;
// without recovery a damaged file is an error, never silently reconstructed.
util::Status open_source(QPDF& pdf, int fd, const SourceInfo& info, const fs::path& path) {
    pdf.setAttemptRecovery(false);
    pdf.setSuppressWarnings(true);
    try {
        pdf.processInputSource(
            std::make_shared<PreadInputSource>(fd, static_cast<qpdf_offset_t>(info.size), path.string()));
    } catch (const std::exception& e) {
        if (auto* q = dynamic_cast<const QPDFExc*>(&e); q && q->getErrorCode() == qpdf_e_password)
            return util::fail(std::string(kEncryptedRefusal));
        return util::fail(std::string("parse pdf: ") + e.what());
    }
    if (pdf.getTrailer().hasKey("/Encrypt") || pdf.isEncrypted()) return util::fail(std::string(kEncryptedRefusal));
    return {};
}

// The update's bytes: the stamp when one is given (a stamp that cannot be
// drawn is reported and left out), the signature, its widget and the form.
util::Result<std::string> make_update(QPDF& pdf, const SourceInfo& info, const PdfSignRequest& request) {
    try {
        const Placement placement = request.placement.value_or(default_placement());
        const std::vector<QPDFObjGen> selection =
            request.stamp ? selected_pages(pdf, placement.page) : std::vector<QPDFObjGen>{};
        UpdateDocument update(pdf, info);
        std::optional<StampAppearance> stamp;
        if (request.stamp && !selection.empty()) {
            auto drawn = add_stamp_appearance(update, *request.stamp, placement, selection.front());
            if (drawn) stamp = *drawn;
            else std::fprintf(stderr, "[PDF] stamp failed (non-fatal): %s\n", drawn.error().c_str());
        }
        return build_incremental_update(update, stamp, selection, first_page(pdf));
    } catch (const std::exception& e) {
        return util::fail(std::string("parse pdf: ") + e.what());
    }
}

// Writes the byte ranges over the /ByteRange placeholder (both placeholders
// lie in the update, near its end); answers where the /Contents string's "<"
// is within the update.
util::Result<std::size_t> fill_byte_range(std::string& update, std::uint64_t source_size) {
    const std::size_t c = update.rfind(contents_placeholder());
    if (c == std::string::npos) return util::fail("Contents placeholder not found");
    const std::size_t br = update.rfind(kByteRangePlaceholder);
    if (br == std::string::npos) return util::fail("ByteRange placeholder not found");
    const std::uint64_t total = source_size + update.size();
    const std::uint64_t start = source_size + c, end = start + kContentsLength;
    std::string range = "[0 " + std::to_string(start) + " " + std::to_string(end) + " " +
                        std::to_string(total - end) + "]";
    if (range.size() > kByteRangePlaceholder.size()) return util::fail("ByteRange overflow");
    range.resize(kByteRangePlaceholder.size(), ' ');
    update.replace(br, range.size(), range);
    return c;
}

}  // namespace

util::Result<fs::path> sign_pdf_with(const PdfSignRequest& request, const CmsBuilder& make_cms) {
    Fd source(::open(request.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return util::fail("read pdf: " + errno_text());
    auto info = inspect_source(source.get());
    if (!info) return util::fail("parse pdf: " + info.error());
    QPDF pdf;
    if (auto s = open_source(pdf, source.get(), *info, request.input); !s) return util::fail(s.error());
    auto update = make_update(pdf, *info, request);
    if (!update) return util::fail(update.error());
    auto contents_at = fill_byte_range(*update, info->size);
    if (!contents_at) return util::fail(contents_at.error());

    // Everything goes to a temporary file beside the destination, renamed
    // over it only once complete.
    const fs::path destination = request.output.value_or(signed_output_path(request.input));
    auto out = PendingOutput::create(destination);
    if (!out) return util::fail("write: " + out.error());
    Sha256 sha;
    if (auto s = copy_and_hash(source.get(), info->size, **out, sha, request.workers); !s) return util::fail(s.error());
    const auto update_view = util::as_bytes(*update);
    sha.update(update_view.first(*contents_at));
    sha.update(update_view.subspan(*contents_at + kContentsLength));
    Digest digest{};
    const util::Bytes hash = sha.finish();
    std::copy(hash.begin(), hash.end(), digest.begin());

    auto cms = make_cms(digest);
    if (!cms) return util::fail(cms.error());
    if (auto s = embed_cms(*update, *contents_at, *cms); !s) return util::fail(s.error());
    if (auto s = (*out)->write(update->data(), update->size()); !s) return util::fail("write: " + s.error());
    if (auto s = (*out)->commit(); !s) return util::fail("write: " + s.error());
    return destination;
}

}  // namespace signing::pdf
