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

std::tm utc_at(std::optional<std::chrono::system_clock::time_point> at) {
    std::time_t now = at ? std::chrono::system_clock::to_time_t(*at) : std::time(nullptr);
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

namespace {

std::string rect_text(const std::optional<StampAppearance>& stamp) {
    if (!stamp) return "[0 0 0 0]";
    std::string out = "[";
    for (std::size_t i = 0; i < 4; ++i) out += (i ? " " : "") + format_real(stamp->rect[i]);
    return out + "]";
}

std::string page_ref(QPDFObjGen og) { return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R"; }

// The widget's own keys: where it sits and what it shows.
std::string widget_keys(const std::optional<StampAppearance>& stamp) {
    std::string keys = "/Type /Annot /Subtype /Widget";
    if (stamp) return keys + " /Rect " + rect_text(stamp) + " /AP << /N " + ref(stamp->appearance) + " >>";
    return keys + " /Rect " + rect_text(stamp);
}

}  // namespace

util::Result<std::string> build_incremental_update(UpdateDocument& update,
                                                   const std::vector<StampAppearance>& stamps,
                                                   const std::vector<QPDFObjGen>& selection,
                                                   std::optional<QPDFObjGen> first_page, const std::tm& signed_at) {
    const std::string date = pdf_date(signed_at);
    const std::string name = free_field_name(collect_field_names(update.source()));

    const int signature = update.add_object(
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M (" + date + ") /ByteRange " +
        std::string(kByteRangePlaceholder) + " /Contents " + contents_placeholder() + " >>");

    // The pages that get a widget, each with its stamp when one was drawn:
    // the stamped pages; without a stamp, the widget's page (the first page)
    // and the rest of the selection. A page the tree lists twice is one page
    // object and gets one widget.
    std::vector<std::pair<QPDFObjGen, std::optional<StampAppearance>>> widgets;
    std::set<QPDFObjGen> listed;
    for (const auto& s : stamps)
        if (listed.insert(s.page).second) widgets.emplace_back(s.page, s);
    if (stamps.empty() && first_page) {
        listed.insert(*first_page);
        widgets.emplace_back(*first_page, std::nullopt);
        for (QPDFObjGen og : selection)
            if (listed.insert(og).second) widgets.emplace_back(og, std::nullopt);
    }
    const std::string field_keys = "/FT /Sig /V " + ref(signature) + " /T (" + name + ") ";

    QPDFObjectHandle field = update.reserve();
    if (widgets.size() <= 1) {
        // One page (or none): the field is its own widget.
        const std::optional<StampAppearance> stamp = widgets.empty() ? std::nullopt : widgets.front().second;
        std::string body = "<< " + widget_keys(stamp) + " " + field_keys + "/F 132";
        if (!widgets.empty()) body += " /P " + page_ref(widgets.front().first);
        update.set_body(field, body + " >>");
        if (!widgets.empty())
            if (auto s = update.append_reference(widgets.front().first, "/Annots", field); !s)
                return util::fail(s.error());
    } else {
        // Several pages: an annotation belongs to one page only, so the
        // field gets one widget per page, all showing the same stamp. The
        // widgets are reached from the field's /Kids only: poppler (pdfsig)
        // takes every kid that names a /Parent for a field of its own and
        // reports it as an unsigned signature.
        std::string kids;
        for (const auto& [page, stamp] : widgets) {
            QPDFObjectHandle kid = update.reserve();
            update.set_body(kid, "<< " + widget_keys(stamp) + " /F 132 /P " + page_ref(page) + " >>");
            kids += (kids.empty() ? "" : " ") + ref(kid.getObjectID());
            if (auto s = update.append_reference(page, "/Annots", kid); !s) return util::fail(s.error());
        }
        update.set_body(field, "<< " + field_keys + "/Kids [" + kids + "] >>");
    }
    if (auto s = update_form(update, field); !s) return util::fail(s.error());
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

CmsBuilder pades_cms(Signer& signer, std::vector<util::Bytes> chain,
                     std::optional<std::chrono::system_clock::time_point> at) {
    return [&signer, chain = std::move(chain), at](const Digest& digest) {
        return sign_digest_with_attrs(signer, digest, utc_time_text(utc_at(at)), chain);
    };
}

namespace {

// A document certified with DocMDP permission 1 allows no change at all:
// any signature added would break its certification. Permission 2 (the
// default) and 3 allow a new signature field with its widgets.
util::Status check_certification(QPDF& pdf) {
    // Only dictionaries are asked for keys: qpdf warns about any other
    // lookup, and its warnings mark a damaged file here.
    auto entry = [](QPDFObjectHandle dict, const char* key) {
        return dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
    };
    QPDFObjectHandle references = entry(entry(entry(pdf.getRoot(), "/Perms"), "/DocMDP"), "/Reference");
    if (!references.isArray()) return {};
    for (QPDFObjectHandle r : references.aitems()) {
        if (!entry(r, "/TransformMethod").isNameAndEquals("/DocMDP")) continue;
        QPDFObjectHandle p = entry(entry(r, "/TransformParams"), "/P");
        if (p.isInteger() && p.getIntValue() == 1) return util::fail(std::string(kCertifiedNoChanges));
    }
    return {};
}

// qpdf repairs some damage silently even without recovery (it invents
// trailer keys, skips bad entries); its warnings name that damage.
// A /Size above the highest object only draws a note (the update numbers
// its objects after /Size anyway); everything else qpdf warns about is
// damage it worked around.
util::Status no_repairs(QPDF& pdf) {
    if (!pdf.anyWarnings()) return {};
    for (const QPDFExc& w : pdf.getWarnings())
        if (w.getMessageDetail().find("reported number of objects") == std::string::npos)
            return util::fail(std::string("parse pdf: ") + w.what());
    return {};
}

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
    return no_repairs(pdf);
}

// The stamp on every selected page: the picture once, an appearance per
// page. Empty when the picture cannot be drawn.
util::Result<std::vector<StampAppearance>> draw_stamps(UpdateDocument& update, std::span<const std::uint8_t> picture,
                                                       const Placement& placement,
                                                       const std::vector<QPDFObjGen>& selection) {
    auto first = add_stamp_appearance(update, picture, placement, selection.front());
    if (!first) return util::fail(first.error());
    std::vector<StampAppearance> stamps{*first};
    std::set<QPDFObjGen> drawn{first->page};
    const PageBox box = find_page_box(update.source(), first->page);
    const int rotation = find_page_rotation(update.source(), first->page);
    for (QPDFObjGen page : selection) {
        if (!drawn.insert(page).second) continue;
        // Pages of the same size and turn show the very same appearance.
        const PageBox other = find_page_box(update.source(), page);
        if (other.left == box.left && other.bottom == box.bottom && other.width == box.width &&
            other.height == box.height && find_page_rotation(update.source(), page) == rotation) {
            stamps.push_back(StampAppearance{first->rect, page, first->appearance, first->image});
            continue;
        }
        auto more = add_stamp_on_page(update, first->image, placement, page);
        if (!more) return util::fail(more.error());
        stamps.push_back(*more);
    }
    return stamps;
}

// The update's bytes: the stamp when one is given (a stamp that cannot be
// drawn is reported and left out), the signature, its widgets and the form.
util::Result<std::string> make_update(QPDF& pdf, const SourceInfo& info, const PdfSignRequest& request,
                                      std::vector<std::string>& warnings) {
    try {
        if (auto s = check_certification(pdf); !s) return util::fail(s.error());
        const Placement placement = request.placement.value_or(default_placement());
        const std::vector<QPDFObjGen> selection =
            request.stamp ? selected_pages(pdf, placement.page) : std::vector<QPDFObjGen>{};
        UpdateDocument update(pdf, info);
        // Stamp (3), signature, field, a widget per page (and the first
        // page), the cross-reference stream.
        if (!update.has_room_for(static_cast<long long>(selection.size()) + 8))
            return util::fail("parse pdf: the document's object numbers leave no room for a signature");
        std::vector<StampAppearance> stamps;
        if (request.stamp && !selection.empty()) {
            auto drawn = draw_stamps(update, *request.stamp, placement, selection);
            if (drawn) stamps = std::move(*drawn);
            else warnings.push_back(drawn.error().context("stamp failed (non-fatal)"));
        }
        auto bytes = build_incremental_update(update, stamps, selection, first_page(pdf), utc_at(request.signing_time));
        if (auto s = no_repairs(pdf); !s) return util::fail(s.error());
        return bytes;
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

util::Result<PdfSigned> sign_pdf_with(const PdfSignRequest& request, const CmsBuilder& make_cms) {
    Fd source(::open(request.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return util::fail(util::Kind::Io, "read pdf: " + errno_text());
    auto info = inspect_source(source.get());
    if (!info) return util::fail(info.error().context("parse pdf"));
    QPDF pdf;
    if (auto s = open_source(pdf, source.get(), *info, request.input); !s) return util::fail(s.error());
    std::vector<std::string> warnings;
    auto update = make_update(pdf, *info, request, warnings);
    if (!update) return util::fail(update.error());
    auto contents_at = fill_byte_range(*update, info->size);
    if (!contents_at) return util::fail(contents_at.error());

    // Everything goes to a temporary file beside the destination, renamed
    // over it only once complete.
    const fs::path destination = request.output.value_or(signed_output_path(request.input));
    auto out = PendingOutput::create(destination);
    if (!out) return util::fail(out.error().context("write"));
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
    if (auto s = (*out)->write(update->data(), update->size()); !s) return util::fail(s.error().context("write"));
    if (auto s = (*out)->commit(); !s) return util::fail(s.error().context("write"));
    return PdfSigned{destination, std::move(warnings)};
}

}  // namespace signing::pdf
