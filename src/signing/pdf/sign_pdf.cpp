#include "signing/pdf/sign_pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include "revocation/chain.hpp"
#include "signing/cms.hpp"
#include "signing/digest.hpp"
#include "signing/pdf/input_source.hpp"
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
            written_ += static_cast<std::uint64_t>(w);
        }
        // Start writing back what is complete, so that commit()'s fsync does
        // not wait for the whole file at the end.
        if (written_ - flushed_ >= kWritebackWindow) {
            ::sync_file_range(fd_.get(), static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                              SYNC_FILE_RANGE_WRITE);
            flushed_ = written_;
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
    static constexpr std::uint64_t kWritebackWindow = 8 << 20;
    Fd fd_;
    std::string temp_;
    fs::path destination_;
    bool committed_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
};

// Calls `chunk(data, n)` for each piece of [0, size) of `fd`, read in fixed
// chunks so memory stays flat whatever the file's size.
template <class Chunk>
util::Status read_chunks(int fd, std::uint64_t size, Chunk chunk) {
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size - at));
        ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail("read pdf: " + errno_text());
        if (n == 0) return util::fail("read pdf: the file shrank while it was being signed");
        if (auto s = chunk(buf.get(), static_cast<std::size_t>(n)); !s) return s;
        at += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Copies the source into the output while a second thread hashes it: the
// copy waits on the disk, the hash on the CPU, and neither holds more than a
// chunk of the file.
util::Status copy_and_hash(int source, std::uint64_t size, PendingOutput& out, Sha256& sha) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    util::Status hashed;
    std::thread hasher([&] {
        hashed = read_chunks(source, size, [&](const char* data, std::size_t n) -> util::Status {
            sha.update({reinterpret_cast<const std::uint8_t*>(data), n});
            return {};
        });
    });
    util::Status copied = read_chunks(source, size, [&](const char* data, std::size_t n) -> util::Status {
        if (auto w = out.write(data, n); !w) return util::fail("write: " + w.error());
        return {};
    });
    hasher.join();
    return copied ? hashed : copied;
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

// The first leaf of the page tree in page order; none for a tree without
// pages or one that loops.
std::optional<QPDFObjGen> first_leaf(QPDFObjectHandle node, std::set<QPDFObjGen>& seen) {
    if (!node.isIndirect() || !node.isDictionary() || !seen.insert(node.getObjGen()).second) return std::nullopt;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return node.getObjGen();
    for (QPDFObjectHandle kid : kids.aitems())
        if (auto page = first_leaf(kid, seen)) return page;
    return std::nullopt;
}

std::optional<QPDFObjGen> first_page(QPDF& source) {
    std::set<QPDFObjGen> seen;
    if (auto page = first_leaf(source.getRoot().getKey("/Pages"), seen)) return page;
    // Trees qpdf has to repair (direct kids, loops) go through its full walk.
    const auto& pages = source.getAllPages();
    if (pages.empty()) return std::nullopt;
    return pages.front().getObjGen();
}

std::vector<QPDFObjGen> selected_pages(QPDF& source, std::string_view page) {
    if (page == "first") {
        if (auto p = first_page(source)) return {*p};
        return {};
    }
    const auto& pages = source.getAllPages();
    std::vector<QPDFObjGen> out;
    for (std::size_t i : select_pages(page, pages.size())) out.push_back(pages[i].getObjGen());
    return out;
}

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
        pdf.processInputSource(std::make_shared<PreadInputSource>(
            source.get(), static_cast<qpdf_offset_t>(info->size), request.input.string()));
    } catch (const std::exception& e) {
        if (auto refusal = load_error(e)) return util::fail(*refusal);
        return util::fail(std::string("parse pdf: ") + e.what());
    }

    std::string update_bytes;
    try {
        if (pdf.getTrailer().hasKey("/Encrypt") || pdf.isEncrypted()) return util::fail(std::string(kEncryptedRefusal));
        const Placement placement = request.placement.value_or(default_placement());
        if (request.stamp) selection = selected_pages(pdf, placement.page);

        UpdateDocument update(pdf, *info);
        std::optional<StampAppearance> stamp;
        if (request.stamp && !selection.empty()) {
            auto drawn = add_stamp_appearance(update, *request.stamp, placement, selection.front());
            if (drawn) stamp = *drawn;
            else std::fprintf(stderr, "[PDF] stamp failed (non-fatal): %s\n", drawn.error().c_str());
        }
        auto built = build_incremental_update(update, stamp, selection, first_page(pdf));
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
    Sha256 sha;
    if (auto s = copy_and_hash(source.get(), info->size, **out, sha); !s) return util::fail(s.error());
    const auto update_view = util::as_bytes(update_bytes);
    sha.update(update_view.first(c));
    sha.update(update_view.subspan(c + kContentsLength));
    Digest digest{};
    const util::Bytes hash = sha.finish();
    std::copy(hash.begin(), hash.end(), digest.begin());

    auto cms = make_cms(digest);
    if (!cms) return util::fail(cms.error());
    if (auto s = embed_cms(update_bytes, c, *cms); !s) return util::fail(s.error());
    if (auto s = (*out)->write(update_bytes.data(), update_bytes.size()); !s) return util::fail("write: " + s.error());
    if (auto s = (*out)->commit(); !s) return util::fail("write: " + s.error());
    return destination;
}

}  // namespace signing::pdf
