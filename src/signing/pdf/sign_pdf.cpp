#include "signing/pdf/sign_pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include "revocation/chain.hpp"
#include "signing/cms.hpp"
#include "signing/pdf/update.hpp"

namespace signing::pdf {
namespace {

constexpr std::size_t kContentsDigits = 2 * kReservedCmsBytes;
constexpr std::size_t kContentsLength = kContentsDigits + 2;  // with "<" and ">"
constexpr std::size_t kCopyChunk = 1 << 20;

const std::string& contents_placeholder() {
    static const std::string text = "<" + std::string(kContentsDigits, '0') + ">";
    return text;
}

std::string errno_text() { return std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};

struct DigestCtx {
    DigestCtx() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~DigestCtx() { EVP_MD_CTX_free(ctx); }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
    Digest final() {
        Digest d{};
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, d.data(), &len);
        return d;
    }
    EVP_MD_CTX* ctx;
};

// Read once while the process is still single-threaded: umask() can only be
// read by setting it.
const mode_t kUmask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

// The signed file under construction: a temporary name beside the
// destination, renamed over it by commit(); removed when abandoned.
class PendingOutput {
public:
    static util::Result<std::unique_ptr<PendingOutput>> create(const fs::path& destination) {
        fs::path dir = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
        std::string tmpl = (dir / ("." + destination.filename().string() + ".XXXXXX")).string();
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) return util::fail(errno_text());
        ::fchmod(fd, 0666 & ~kUmask);
        return std::unique_ptr<PendingOutput>(new PendingOutput(fd, tmpl, destination));
    }
    ~PendingOutput() {
        if (!committed_) ::unlink(temp_.c_str());
    }

    util::Status write(const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_.get(), data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return util::fail(errno_text());
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }

    util::Status commit() {
        if (::fsync(fd_.get()) != 0) return util::fail(errno_text());
        if (::close(fd_.release()) != 0) return util::fail(errno_text());
        if (::rename(temp_.c_str(), destination_.c_str()) != 0) return util::fail(errno_text());
        committed_ = true;
        return {};
    }

private:
    PendingOutput(int fd, std::string temp, fs::path destination)
        : fd_(fd), temp_(std::move(temp)), destination_(std::move(destination)) {}
    Fd fd_;
    std::string temp_;
    fs::path destination_;
    bool committed_ = false;
};

// Copies the source into the output and hashes it on the way, one chunk at a
// time, so memory stays flat whatever the file's size.
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, DigestCtx& digest) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    std::uint64_t at = 0;
    while (at < size) {
        ssize_t n = ::pread(source, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size - at)),
                            static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail("read pdf: " + errno_text());
        if (n == 0) return util::fail("read pdf: the file shrank while it was being signed");
        digest.update(buf.get(), static_cast<std::size_t>(n));
        if (auto w = out.write(buf.get(), static_cast<std::size_t>(n)); !w) return util::fail("write: " + w.error());
        at += static_cast<std::uint64_t>(n);
    }
    return {};
}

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

std::int64_t sig_flags(QPDFObjectHandle v) { return v.isInteger() ? (v.getIntValue() | 3) : 3; }

// Lists the widget in the form and sets /SigFlags, keeping the form where the
// catalog holds it (by reference or directly).
util::Status update_form(UpdateDocument& update, QPDFObjectHandle widget) {
    QPDFObjectHandle root = update.source().getTrailer().getKey("/Root");
    if (!root.isIndirect()) return util::fail("catalog: trailer /Root is missing or not a reference");
    const QPDFObjGen catalog = root.getObjGen();
    QPDFObjectHandle form = update.object_entry(catalog, "/AcroForm");
    if (form.isIndirect()) {
        const QPDFObjGen og = form.getObjGen();
        if (auto s = update.append_reference(og, "/Fields", widget); !s) return s;
        std::int64_t flags = sig_flags(update.object_entry(og, "/SigFlags"));
        auto copy = update.clone_for_update(og);
        if (!copy) return util::fail(copy.error());
        copy->replaceKey("/SigFlags", QPDFObjectHandle::newInteger(flags));
        return {};
    }
    QPDFObjectHandle direct = form.isDictionary() ? form.shallowCopy() : QPDFObjectHandle::newDictionary();
    QPDFObjectHandle fields = direct.getKey("/Fields");
    if (fields.isIndirect()) {
        auto array = update.clone_array_for_update(fields.getObjGen());
        if (!array) return util::fail(array.error());
        array->appendItem(widget);
    } else {
        QPDFObjectHandle list = fields.isArray() ? fields.shallowCopy() : QPDFObjectHandle::newArray();
        list.appendItem(widget);
        direct.replaceKey("/Fields", list);
    }
    direct.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(sig_flags(direct.getKey("/SigFlags"))));
    auto copy = update.clone_for_update(catalog);
    if (!copy) return util::fail(copy.error());
    copy->replaceKey("/AcroForm", direct);
    return {};
}

void collect_names(QPDFObjectHandle array, int depth, std::set<std::string>& names) {
    if (depth >= 4 || !array.isArray()) return;
    for (QPDFObjectHandle field : array.aitems()) {
        if (!field.isDictionary()) continue;
        QPDFObjectHandle t = field.getKey("/T");
        if (t.isString()) names.insert(t.getUTF8Value());
        collect_names(field.getKey("/Kids"), depth + 1, names);
    }
}

std::optional<std::string> load_error(const std::exception& e) {
    if (auto* q = dynamic_cast<const QPDFExc*>(&e); q && q->getErrorCode() == qpdf_e_password)
        return std::string(kEncryptedRefusal);
    return std::nullopt;
}

}  // namespace

std::set<std::string> collect_field_names(QPDF& source) {
    std::set<std::string> names;
    QPDFObjectHandle root = source.getTrailer().getKey("/Root");
    if (!root.isIndirect() || !root.isDictionary()) return names;
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (form.isDictionary()) collect_names(form.getKey("/Fields"), 0, names);
    return names;
}

std::string free_field_name(const std::set<std::string>& taken) {
    for (unsigned long long n = 1;; ++n) {
        std::string name = "Signature" + std::to_string(n);
        if (!taken.contains(name)) return name;
    }
}

util::Result<std::string> build_incremental_update(UpdateDocument& update,
                                                   const std::optional<StampAppearance>& stamp,
                                                   const std::vector<QPDFObjGen>& selection) {
    const std::string date = pdf_date(utc_now());
    const std::string name = free_field_name(collect_field_names(update.source()));

    const int signature = update.add_object(
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M (" + date + ") /ByteRange " +
        std::string(kByteRangePlaceholder) + " /Contents " + contents_placeholder() + " >>");

    QPDFObjectHandle widget = update.reserve();
    const auto& pages = update.source().getAllPages();
    std::optional<QPDFObjGen> page;
    if (stamp) page = stamp->page;
    else if (!pages.empty()) page = pages.front().getObjGen();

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
        for (QPDFObjGen og : selection)
            if (og != *page)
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

util::Result<fs::path> sign_pdf_with(const PdfSignRequest& request, const CmsBuilder& make_cms) {
    Fd source(::open(request.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return util::fail("read pdf: " + errno_text());
    auto info = inspect_source(source.get());
    if (!info) return util::fail("parse pdf: " + info.error());

    // qpdf reads objects on demand from the same open file; without recovery
    // a damaged file is an error, never silently reconstructed.
    QPDF pdf;
    pdf.setAttemptRecovery(false);
    pdf.setSuppressWarnings(true);
    std::vector<QPDFObjGen> selection;
    try {
        int dup = ::fcntl(source.get(), F_DUPFD_CLOEXEC, 0);
        FILE* file = dup < 0 ? nullptr : ::fdopen(dup, "rb");
        if (file == nullptr) {
            if (dup >= 0) ::close(dup);
            return util::fail("read pdf: " + errno_text());
        }
        pdf.processInputSource(std::make_shared<FileInputSource>(request.input.c_str(), file, true));
    } catch (const std::exception& e) {
        if (auto refusal = load_error(e)) return util::fail(*refusal);
        return util::fail(std::string("parse pdf: ") + e.what());
    }

    std::string update_bytes;
    try {
        if (pdf.getTrailer().hasKey("/Encrypt") || pdf.isEncrypted()) return util::fail(std::string(kEncryptedRefusal));
        const Placement placement = request.placement.value_or(default_placement());
        const auto& pages = pdf.getAllPages();
        if (request.stamp)
            for (std::size_t i : select_pages(placement.page, pages.size())) selection.push_back(pages[i].getObjGen());

        UpdateDocument update(pdf, *info);
        std::optional<StampAppearance> stamp;
        if (request.stamp && !selection.empty()) {
            auto drawn = add_stamp_appearance(update, *request.stamp, placement, selection.front());
            if (drawn) stamp = *drawn;
            else std::fprintf(stderr, "[PDF] stamp failed (non-fatal): %s\n", drawn.error().c_str());
        }
        auto built = build_incremental_update(update, stamp, selection);
        if (!built) return util::fail(built.error());
        update_bytes = std::move(*built);
    } catch (const std::exception& e) {
        return util::fail(std::string("parse pdf: ") + e.what());
    }

    // Both placeholders lie in the update, near its end.
    const std::size_t c = update_bytes.rfind(contents_placeholder());
    if (c == std::string::npos) return util::fail("Contents placeholder not found");
    const std::size_t br = update_bytes.rfind(kByteRangePlaceholder);
    if (br == std::string::npos) return util::fail("ByteRange placeholder not found");
    const std::uint64_t total = info->size + update_bytes.size();
    const std::uint64_t c_abs = info->size + c, e_abs = c_abs + kContentsLength;
    std::string range = "[0 " + std::to_string(c_abs) + " " + std::to_string(e_abs) + " " +
                        std::to_string(total - e_abs) + "]";
    if (range.size() > kByteRangePlaceholder.size()) return util::fail("ByteRange overflow");
    range.resize(kByteRangePlaceholder.size(), ' ');
    update_bytes.replace(br, range.size(), range);

    const fs::path destination = request.output.value_or(signed_output_path(request.input));
    auto out = PendingOutput::create(destination);
    if (!out) return util::fail("write: " + out.error());
    DigestCtx digest;
    if (auto s = copy_and_hash(source.get(), info->size, **out, digest); !s) return util::fail(s.error());
    digest.update(update_bytes.data(), c);
    digest.update(update_bytes.data() + c + kContentsLength, update_bytes.size() - c - kContentsLength);

    auto cms = make_cms(digest.final());
    if (!cms) return util::fail(cms.error());
    if (auto s = embed_cms(update_bytes, c, *cms); !s) return util::fail(s.error());
    if (auto s = (*out)->write(update_bytes.data(), update_bytes.size()); !s) return util::fail("write: " + s.error());
    if (auto s = (*out)->commit(); !s) return util::fail("write: " + s.error());
    return destination;
}

}  // namespace signing::pdf
