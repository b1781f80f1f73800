#include "signing/pdf/sign_pdf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/pdf/form.hpp"
#include "signing/pdf/input_source.hpp"
#include "signing/pdf/signed_output.hpp"
#include "signing/pdf/update.hpp"
#include "util/page_texts.hpp"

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

std::string rect_text(const std::array<double, 4>& rect) {
    std::string out = "[";
    for (std::size_t i = 0; i < 4; ++i) out += (i ? " " : "") + format_real(rect[i]);
    return out + "]";
}

std::string page_ref(QPDFObjGen og) { return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R"; }

// The widget's own keys: where it sits and what it shows.
std::string widget_keys(const std::optional<StampAppearance>& stamp) {
    std::string keys = "/Type /Annot /Subtype /Widget";
    if (stamp) return keys + " /Rect " + rect_text(stamp->rect) + " /AP << /N " + ref(stamp->appearance) + " >>";
    return keys + " /Rect [0 0 0 0]";
}

std::string signature_body(const std::tm& signed_at) {
    return "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M (" + pdf_date(signed_at) +
           ") /ByteRange " + std::string(kByteRangePlaceholder) + " /Contents " + contents_placeholder() + " >>";
}

// Fills the document's own empty signature field: its value, and its
// widget's appearance when a stamp was drawn for it.
util::Status fill_field(UpdateDocument& update, const EmptySignatureField& field,
                        const std::optional<StampAppearance>& stamp, QPDFObjectHandle signature) {
    if (auto s = update.set_entry(field.field, "/V", ref(signature.getObjectID())); !s) return s;
    if (stamp)
        if (auto s = update.set_entry(field.widget, "/AP", "<< /N " + ref(stamp->appearance) + " >>"); !s) return s;
    return update_form(update, std::nullopt);
}

}  // namespace

util::Result<std::string> build_incremental_update(UpdateDocument& update, const SignatureSite& site,
                                                   const std::tm& signed_at) {
    if (site.field) {
        // Reserved last: written just before the cross-reference section.
        QPDFObjectHandle signature = update.reserve();
        update.set_body(signature, signature_body(signed_at));
        if (auto s = fill_field(update, *site.field, site.stamp, signature); !s) return util::fail(s.error());
        return update.serialize();
    }
    const std::string name = free_field_name(collect_field_names(update.source()));
    QPDFObjectHandle widget = update.reserve();
    QPDFObjectHandle signature = update.reserve();
    std::string body = "<< " + widget_keys(site.stamp) + " /FT /Sig /V " + ref(signature.getObjectID()) + " /T (" +
                       name + ") /F 132";
    if (site.page) body += " /P " + page_ref(*site.page);
    update.set_body(widget, body + " >>");
    update.set_body(signature, signature_body(signed_at));
    if (site.page)
        if (auto s = update.append_reference(*site.page, "/Annots", widget); !s) return util::fail(s.error());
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

CmsBuilder pades_cms(Signer& signer, std::vector<util::Bytes> chain,
                     std::optional<std::chrono::system_clock::time_point> at) {
    return [&signer, chain = std::move(chain), at](const Digest& digest) {
        return sign_digest_with_attrs(signer, digest, utc_time_text(utc_at(at)), chain);
    };
}

namespace {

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

// The document's DocMDP permission; a document certified with permission 1
// allows no change at all: any signature added would break its certification.
util::Result<int> permitted_changes(QPDF& pdf) {
    try {
        const int permission = docmdp_permission(pdf);
        if (permission == 1) return util::fail(std::string(kCertifiedNoChanges));
        return permission;
    } catch (const std::exception& e) {
        return util::fail(std::string("parse pdf: ") + e.what());
    }
}

// A stamp annotation's text up to its page reference.
std::string stamp_annotation_start(const StampAppearance& stamp) {
    // Print 4, ReadOnly 64, Locked 128.
    return "<< /Type /Annot /Subtype /Stamp /Rect " + rect_text(stamp.rect) + " /AP << /N " +
           ref(stamp.appearance) + " >> /F 196 /P ";
}

// The stamp on every selected page after the first (which shows it in the
// signature's widget): a stamp annotation per page, written at once with the
// page's copy. Pages of the same box and turn share one appearance.
util::Status stamp_other_pages(UpdateDocument& update, SelectedPages& pages, const StampAppearance& first,
                               const Placement& placement, std::vector<std::string>& warnings) {
    using Key = std::tuple<double, double, double, double, int>;
    // Of a page or of the tree node a page inherits from.
    auto compute_key = [&](QPDFObjGen og) {
        const PageBox b = find_page_box(update.source(), og);
        return Key{b.left, b.bottom, b.width, b.height, find_page_rotation(update.source(), og)};
    };
    // Whether qpdf has read the current page (and holds it until told to
    // forget it): not when its dictionary was scanned and it inherits.
    bool read_by_qpdf = false;
    // A page with no box or turn of its own has its parent's: siblings ask once.
    std::map<QPDFObjGen, Key> by_parent;
    // The page's parent when the page has no box or turn of its own.
    auto inheriting_from = [&](QPDFObjGen page) -> std::optional<QPDFObjGen> {
        if (const ScannedDictionary* text = update.page_text(page)) {
            for (const char* own : {"/MediaBox", "/CropBox", "/Rotate"})
                if (text->has(own)) return std::nullopt;
            const auto parent = parse_reference(text->value("/Parent").value_or(""));
            if (!parent) return std::nullopt;
            return QPDFObjGen(parent->first, parent->second);
        }
        QPDFObjectHandle dict = update.source().getObject(page);
        QPDFObjectHandle parent = dict.getKey("/Parent");
        if (!parent.isIndirect() || dict.hasKey("/MediaBox") || dict.hasKey("/CropBox") || dict.hasKey("/Rotate"))
            return std::nullopt;
        return parent.getObjGen();
    };
    auto key_of = [&](QPDFObjGen page) {
        const auto parent = inheriting_from(page);
        if (!parent) {
            read_by_qpdf = true;
            return compute_key(page);
        }
        auto known = by_parent.find(*parent);
        if (known == by_parent.end()) known = by_parent.emplace(*parent, compute_key(*parent)).first;
        return known->second;
    };
    // Each appearance with the start of its annotations' text.
    std::map<Key, std::string> shared{{key_of(first.page), stamp_annotation_start(first)}};
    std::set<QPDFObjGen> done{first.page};
    bool failed = false;
    while (auto page = pages.next()) {
        if (!done.insert(*page).second) continue;
        read_by_qpdf = false;
        const Key key = key_of(*page);
        auto it = shared.find(key);
        if (it == shared.end()) {
            read_by_qpdf = true;
            auto more = add_stamp_on_page(update, first.image, placement, *page);
            if (!more) {
                if (!std::exchange(failed, true)) warnings.push_back(more.error().context(util::page_texts::kStampFailed));
                continue;
            }
            it = shared.emplace(key, stamp_annotation_start(*more)).first;
        }
        const int annotation = update.add_object({it->second, page_ref(*page), " >>"});
        if (auto s = update.write_page_now(*page, annotation, read_by_qpdf); !s) return s;
    }
    return {};
}

// The signature's site in a document that takes annotations: the widget on
// the first selected page with the stamp, the stamp again on the other
// selected pages (unless `first_only`). Without a stamp, or when it cannot
// be drawn, an invisible widget on the first page.
util::Result<SignatureSite> stamp_pages(UpdateDocument& update, const PdfSignRequest& request,
                                        const Placement& placement, bool first_only,
                                        std::vector<std::string>& warnings) {
    QPDF& pdf = update.source();
    if (!request.stamp) return SignatureSite{first_page(pdf), std::nullopt, std::nullopt};
    SelectedPages pages(pdf, placement.page, &update);
    const std::optional<QPDFObjGen> first = pages.next();
    if (!first) return SignatureSite{};
    auto image = add_stamp_image(update, *request.stamp);
    auto stamp = image ? add_stamp_on_page(update, *image, placement, *first) : util::fail(image.error());
    if (!stamp) {
        warnings.push_back(stamp.error().context(util::page_texts::kStampFailed));
        return SignatureSite{first_page(pdf), std::nullopt, std::nullopt};
    }
    if (!first_only)
        if (auto s = stamp_other_pages(update, pages, *stamp, placement, warnings); !s) return util::fail(s.error());
    return SignatureSite{*first, *stamp, std::nullopt};
}

// The document's empty signature field, with the stamp fitted into its
// widget when a stamp is given and the widget shows on a page.
SignatureSite into_field(UpdateDocument& update, const EmptySignatureField& field, const PdfSignRequest& request,
                         std::vector<std::string>& warnings) {
    SignatureSite site{field.page, std::nullopt, field};
    if (!request.stamp || !field.visible()) return site;
    const int rotation = field.page ? find_page_rotation(update.source(), *field.page) : 0;
    auto image = add_stamp_image(update, *request.stamp);
    auto stamp = image ? add_stamp_in_rect(update, *image, field.rect, rotation, field.page.value_or(field.widget))
                       : util::fail(image.error());
    if (stamp) site.stamp = *stamp;
    else warnings.push_back(stamp.error().context(util::page_texts::kStampFailed));
    return site;
}

// The update after the source bytes: the stamp when one is given (a stamp
// that cannot be drawn is reported and left out), the signature and its
// field, and the form. A document certified for form filling and signing
// (permission 2) gets no annotation but the signature's widget: its own
// empty signature field is filled when it has one.
util::Result<std::string> make_update(UpdateDocument& update, int permission, const PdfSignRequest& request,
                                      std::vector<std::string>& warnings) {
    try {
        const Placement placement = request.placement.value_or(default_placement());
        // Stamp (3), signature, widget, the cross-reference stream; a stamp
        // annotation per further page is numbered as it comes.
        if (!update.has_room_for(8))
            return util::fail("parse pdf: the document's object numbers leave no room for a signature");
        util::Result<SignatureSite> site = SignatureSite{};
        if (permission == 2) {
            auto field = find_empty_signature_field(update.source());
            site = field ? into_field(update, *field, request, warnings)
                         : stamp_pages(update, request, placement, true, warnings);
            if (request.stamp)
                warnings.emplace_back(field ? kCertifiedSignedIntoField : kCertifiedStampOnOnePage);
        } else {
            site = stamp_pages(update, request, placement, false, warnings);
        }
        if (!site) return util::fail(site.error());
        auto bytes = build_incremental_update(update, *site, utc_at(request.signing_time));
        if (auto s = no_repairs(update.source()); !s) return util::fail(s.error());
        return bytes;
    } catch (const std::exception& e) {
        return util::fail(std::string("parse pdf: ") + e.what());
    }
}

// Writes the byte ranges over the /ByteRange placeholder in `tail`, the end
// of the file that follows its first `before` bytes (both placeholders lie
// there); answers where the /Contents string's "<" is within the tail.
util::Result<std::size_t> fill_byte_range(std::string& tail, std::uint64_t before) {
    const std::size_t c = tail.rfind(contents_placeholder());
    if (c == std::string::npos) return util::fail("Contents placeholder not found");
    const std::size_t br = tail.rfind(kByteRangePlaceholder);
    if (br == std::string::npos) return util::fail("ByteRange placeholder not found");
    const std::uint64_t total = before + tail.size();
    const std::uint64_t start = before + c, end = start + kContentsLength;
    std::string range = "[0 " + std::to_string(start) + " " + std::to_string(end) + " " +
                        std::to_string(total - end) + "]";
    if (range.size() > kByteRangePlaceholder.size()) return util::fail("ByteRange overflow");
    range.resize(kByteRangePlaceholder.size(), ' ');
    tail.replace(br, range.size(), range);
    return c;
}

// Limits the source's size sets before anything is copied: a table entry
// holds ten offset digits, and the byte ranges (which begin past the source)
// must fit their 36 characters.
util::Status fits_limits(const SourceInfo& info) {
    const std::uint64_t frame = info.size - info.header_offset;
    if (info.kind == XrefKind::Table && frame > 9'999'999'999)
        return util::fail("pdf save: offset " + std::to_string(frame) +
                          " does not fit the ten digits of a cross-reference table entry");
    // After the /Contents string come at least the dictionary's end, the
    // cross-reference section and "startxref": well over 100 bytes.
    const std::string shortest = "[0 " + std::to_string(info.size) + " " +
                                 std::to_string(info.size + kContentsLength) + " 100]";
    if (shortest.size() > kByteRangePlaceholder.size()) return util::fail("ByteRange overflow");
    return {};
}

}  // namespace

util::Result<PdfSigned> sign_pdf_with(const PdfSignRequest& request, const CmsBuilder& make_cms) {
    Fd source(::open(request.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return util::fail(util::Kind::Io, "read pdf: " + errno_text());
    auto info = inspect_source(source.get());
    if (!info) return util::fail(info.error().context("parse pdf"));
    QPDF pdf;
    if (auto s = open_source(pdf, source.get(), *info, request.input); !s) return util::fail(s.error());
    auto permission = permitted_changes(pdf);
    if (!permission) return util::fail(permission.error());
    if (auto s = fits_limits(*info); !s) return util::fail(s.error());

    // Everything goes to a temporary file beside the destination, renamed
    // over it only once complete: the source bytes, then the update's
    // objects as they are made, hashed on the way; the end of the update,
    // which holds the signature's placeholders, is kept until the CMS is in.
    const fs::path destination = request.output.value_or(signed_output_path(request.input));
    auto out = PendingOutput::create(destination);
    if (!out) return util::fail(out.error().context("write"));
    Sha256 sha;
    if (auto s = copy_and_hash(source.get(), info->size, **out, sha, request.workers); !s) return util::fail(s.error());
    UpdateDocument update(pdf, *info);
    if (request.stamp)
        update.copy_pages_from(std::make_shared<PreadInputSource>(source.get(), static_cast<qpdf_offset_t>(info->size),
                                                                  request.input.string()));
    update.stream_to([&](std::string_view bytes) -> util::Status {
        sha.update(util::as_bytes(bytes));
        if (auto w = (*out)->write(bytes.data(), bytes.size()); !w) return util::fail(w.error().context("write"));
        return {};
    });
    std::vector<std::string> warnings;
    auto tail = make_update(update, *permission, request, warnings);
    if (!tail) return util::fail(tail.error());
    auto contents_at = fill_byte_range(*tail, info->size + update.streamed());
    if (!contents_at) return util::fail(contents_at.error());
    const auto tail_view = util::as_bytes(*tail);
    sha.update(tail_view.first(*contents_at));
    sha.update(tail_view.subspan(*contents_at + kContentsLength));
    Digest digest{};
    const util::Bytes hash = sha.finish();
    std::copy(hash.begin(), hash.end(), digest.begin());

    auto cms = make_cms(digest);
    if (!cms) return util::fail(cms.error());
    if (auto s = embed_cms(*tail, *contents_at, *cms); !s) return util::fail(s.error());
    if (auto s = (*out)->write(tail->data(), tail->size()); !s) return util::fail(s.error().context("write"));
    if (auto s = (*out)->commit(); !s) return util::fail(s.error().context("write"));
    return PdfSigned{destination, std::move(warnings)};
}

}  // namespace signing::pdf
