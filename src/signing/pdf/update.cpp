#include "signing/pdf/update.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>


namespace signing::pdf {
namespace {

util::Result<std::string> pread_text(int fd, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::fail(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

constexpr std::uint64_t kMaxTableOffset = 9'999'999'999;

// The trailer keys the update carries over from the source. The rest are
// either the update's own (/Size, /Prev, the stream keys) or do not belong in
// a trailer at all: keys qpdf invents while reading a damaged trailer
// (/QPDFFake1) and junk such as a stray /ByteRange.
constexpr const char* kKeptTrailerKeys[] = {"/Root", "/Info", "/ID"};

// PDF object numbers are positive 32-bit integers.
constexpr long long kMaxObjectNumber = 2147483647;

// Written objects are handed to the sink in chunks of about this size.
constexpr std::size_t kSinkChunk = 1 << 16;

// Consecutive runs of object numbers: (first, count) pairs.
template <class Entry>
std::vector<std::pair<int, int>> runs(const std::vector<Entry>& entries) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : entries) {
        if (!out.empty() && out.back().first + out.back().second == e.number) ++out.back().second;
        else out.emplace_back(e.number, 1);
    }
    return out;
}

bool skipped_type(QPDFObjectHandle obj) {
    if (!obj.isDictionary()) return false;
    QPDFObjectHandle type = obj.getKey("/Type");
    return type.isName() && (type.getName() == "/XRef" || type.getName() == "/ObjStm");
}

}  // namespace

std::string object_label(QPDFObjGen og) {
    return "(" + std::to_string(og.getObj()) + ", " + std::to_string(og.getGen()) + ")";
}

std::string format_real(double v) {
    if (std::abs(v) < 0.00005) v = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    std::string s = buf;
    while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s;
}

util::Result<SourceInfo> inspect_source(int fd) {
    SourceInfo info;
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return util::fail(std::strerror(errno));
    info.size = static_cast<std::uint64_t>(end);
    const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(info.size, 1024));
    auto tail = pread_text(fd, info.size - tail_len, tail_len);
    if (!tail) return util::fail(tail.error());
    if (tail->empty()) return util::fail("file is empty");
    info.ends_with_line_break = tail->back() == '\n' || tail->back() == '\r';
    // Readers look for the header within the first kilobyte, as qpdf does.
    auto start = pread_text(fd, 0, 1024);
    if (!start) return util::fail(start.error());
    const std::size_t header = start->find("%PDF-");
    if (header == std::string::npos) return util::fail("can't find PDF header");
    info.header_offset = header;
    std::size_t at = tail->rfind("startxref");
    if (at == std::string::npos) return util::fail("can't find startxref");
    std::size_t p = at + 9;
    while (p < tail->size() && is_pdf_space((*tail)[p])) ++p;
    auto [ptr, ec] = std::from_chars(tail->data() + p, tail->data() + tail->size(), info.last_xref);
    if (ec != std::errc() || ptr == tail->data() + p) return util::fail("startxref is not followed by an offset");
    if (info.last_xref > info.size - info.header_offset) return util::fail("startxref points past the end of the file");
    auto head = pread_text(fd, info.header_offset + info.last_xref, 64);
    if (!head) return util::fail(head.error());
    std::size_t q = 0;
    while (q < head->size() && is_pdf_space((*head)[q])) ++q;
    info.kind = head->compare(q, 4, "xref") == 0 ? XrefKind::Table : XrefKind::Stream;
    return info;
}

namespace {

// After the highest listed object (of the cross-reference table, `highest`)
// and every number /Size covers. A /Size beyond the object numbers leaves no
// room (next number past the maximum); a /Size below 1 says nothing.
long long first_free_number(QPDF& source, long long highest) {
    QPDFObjectHandle size = source.getTrailer().getKey("/Size");
    if (size.isInteger()) {
        const long long n = size.getIntValue();
        if (n > kMaxObjectNumber) highest = kMaxObjectNumber;
        else if (n > highest + 1) highest = n - 1;
    }
    return highest + 1;
}

// Page objects read from the source's bytes: read ahead this much at a
// time, and no object longer than the largest window is scanned.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kMaxScannedObject = 256 * 1024;

std::string_view decimal(char (&buf)[16], int v) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return {buf, static_cast<std::size_t>(end - buf)};
}

constexpr std::string_view kTableEntry = "0000000000 00000 n\r\n";

// A cross-reference table's entry: ten offset digits (the caller has checked
// they suffice), five of the generation, "n"; written by hand, as a stamp on
// every page makes two entries per page.
void append_table_entry(std::string& out, std::uint64_t offset, int generation) {
    if (generation < 0 || generation > 99999) {
        char line[40];
        std::snprintf(line, sizeof line, "%010llu %05d n\r\n", static_cast<unsigned long long>(offset), generation);
        out += line;
        return;
    }
    char line[kTableEntry.size()];
    std::copy(kTableEntry.begin(), kTableEntry.end(), line);
    for (int i = 9; i >= 0 && offset; --i, offset /= 10) line[i] = static_cast<char>('0' + offset % 10);
    for (int i = 15; i >= 11 && generation; --i, generation /= 10) line[i] = static_cast<char>('0' + generation % 10);
    out.append(line, sizeof line);
}

// An /Annots that is not a direct array: the page is then read by qpdf.
bool annotations_held_elsewhere(const ScannedDictionary& page) {
    const auto annots = page.value("/Annots");
    return annots && !(annots->size() >= 2 && annots->front() == '[' && annots->back() == ']');
}

}  // namespace

UpdateDocument::UpdateDocument(QPDF& source, SourceInfo info) : source_(source), info_(info) {
    // qpdf answers a copy of its table: read once, for the numbers and the
    // offsets of pages read from the file's bytes.
    long long highest = 0;
    for (const auto& [og, entry] : source_.getXRefTable()) {
        highest = og.getObj();
        if (entry.getType() == 2) object_streams_ = true;
        if (entry.getType() == 1) offsets_.push_back({og.getObj(), og.getGen(), entry.getOffset()});
    }
    if (object_streams_) offsets_ = {};
    next_number_ = first_free_number(source_, highest);
    if (!info_.ends_with_line_break) pending_ += '\n';
    pending_ += "%PDF-1.4\n";
}

void UpdateDocument::stream_to(ByteSink sink) { sink_ = std::move(sink); }

void UpdateDocument::write_object(int number, int generation, std::string_view body) {
    write_object(number, generation, {body.empty() ? std::string_view("null") : body});
}

void UpdateDocument::write_object(int number, int generation, std::initializer_list<std::string_view> body) {
    entries_.push_back({number, generation, info_.size - info_.header_offset + streamed_ + pending_.size()});
    char buf[16];
    pending_ += decimal(buf, number);
    pending_ += ' ';
    pending_ += decimal(buf, generation);
    pending_ += " obj\n";
    for (std::string_view part : body) pending_ += part;
    pending_ += "\nendobj\n";
    if (!ending_ && pending_.size() >= kSinkChunk) flush();
}

// A failed sink keeps its first error for serialize() to report; nothing
// more is handed to it.
void UpdateDocument::flush() {
    if (!sink_ || !sink_status_) return;
    sink_status_ = sink_(pending_);
    streamed_ += pending_.size();
    pending_.clear();
}

bool UpdateDocument::has_room_for(long long count) const {
    return count >= 0 && next_number_ <= kMaxObjectNumber - count + 1;
}

QPDFObjectHandle UpdateDocument::reserve() {
    // A reference to a number the source does not use, for qpdf arrays and
    // dictionaries that will hold it; the object itself is held in `reserved_` until its body is final.
    // Callers check has_room_for() first; a number past the maximum is never made.
    if (!has_room_for(1)) throw std::range_error("no object number left for the update");
    const int number = static_cast<int>(next_number_++);
    reserved_[number] = {};
    return QPDFObjectHandle::parse(&source_, "[" + std::to_string(number) + " 0 R]").getArrayItem(0);
}

void UpdateDocument::set_body(const QPDFObjectHandle& reserved, std::string body) {
    reserved_[reserved.getObjectID()] = std::move(body);
}

int UpdateDocument::add_object(std::string_view body) {
    return add_object({body.empty() ? std::string_view("null") : body});
}

int UpdateDocument::add_object(std::initializer_list<std::string_view> body) {
    if (!has_room_for(1)) throw std::range_error("no object number left for the update");
    const int number = static_cast<int>(next_number_++);
    write_object(number, 0, body);
    return number;
}

QPDFObjectHandle UpdateDocument::object_entry(QPDFObjGen holder, const std::string& key) {
    auto it = copies_.find(holder);
    QPDFObjectHandle obj = it != copies_.end() ? it->second : source_.getObject(holder);
    if (!obj.isDictionary()) return QPDFObjectHandle::newNull();
    // A reference to an object that does not exist reads as null.
    QPDFObjectHandle value = obj.getKey(key);
    return value.isNull() ? QPDFObjectHandle::newNull() : value;
}

util::Result<QPDFObjectHandle> UpdateDocument::clone(QPDFObjGen og) {
    if (auto it = copies_.find(og); it != copies_.end()) return it->second;
    try {
        QPDFObjectHandle obj = source_.getObject(og);
        if (obj.isStream()) return util::fail("clone " + object_label(og) + ": object is a stream");
        QPDFObjectHandle copy = obj.shallowCopy();
        copies_.emplace(og, copy);
        return copy;
    } catch (const std::exception& e) {
        return util::fail("clone " + object_label(og) + ": " + e.what());
    }
}

util::Result<QPDFObjectHandle> UpdateDocument::clone_for_update(QPDFObjGen og) {
    auto copy = clone(og);
    if (copy && !copy->isDictionary())
        return util::fail("object " + object_label(og) + " is " + copy->getTypeName() + ", not a dictionary");
    return copy;
}

util::Result<QPDFObjectHandle> UpdateDocument::clone_array_for_update(QPDFObjGen og) {
    auto copy = clone(og);
    if (copy && !copy->isArray())
        return util::fail("object " + object_label(og) + " is " + copy->getTypeName() + ", not an array");
    return copy;
}

util::Status UpdateDocument::append_reference(QPDFObjGen holder, const std::string& key, QPDFObjectHandle ref) {
    QPDFObjectHandle value = object_entry(holder, key);
    if (value.isIndirect()) {
        auto array = clone_array_for_update(value.getObjGen());
        if (!array) return util::fail(array.error());
        array->appendItem(ref);
        return {};
    }
    QPDFObjectHandle updated = value.isArray() ? value.shallowCopy() : QPDFObjectHandle::newArray();
    updated.appendItem(ref);
    auto copy = clone_for_update(holder);
    if (!copy) return util::fail(copy.error());
    copy->replaceKey(key, updated);
    return {};
}

util::Status UpdateDocument::set_entry(QPDFObjGen holder, const std::string& key, std::string value) {
    auto copy = clone_for_update(holder);
    if (!copy) return util::fail(copy.error());
    copy->removeKey(key);
    entries_as_text_[holder] += key + " " + value + " ";
    return {};
}

// The copy as a dictionary's text with `more` (keys and values) at its end.
util::Result<std::string> UpdateDocument::copy_text(QPDFObjGen og, QPDFObjectHandle copy, const std::string& more) {
    std::string body = copy.unparse();
    if (more.empty()) return body;
    // qpdf writes a dictionary as "<< ... >>"; the keys go before its end.
    if (!body.ends_with(">>")) return util::fail("object " + object_label(og) + " did not unparse as a dictionary");
    body.resize(body.size() - 2);
    if (!body.ends_with(' ')) body += ' ';
    return body + more + ">>";
}

void UpdateDocument::copy_pages_from(std::shared_ptr<InputSource> source_bytes) {
    source_bytes_ = std::move(source_bytes);
}

// The source's bytes from `at`: at least `at_least` of them unless the file
// ends first. The view lasts until the next call.
std::string_view UpdateDocument::source_window(qpdf_offset_t at, std::size_t at_least) {
    const qpdf_offset_t end = window_at_ + static_cast<qpdf_offset_t>(window_.size());
    const bool inside = at >= window_at_ && at <= end &&
                        (window_to_end_ || at + static_cast<qpdf_offset_t>(at_least) <= end);
    if (!inside) {
        window_.resize(std::max(at_least, kWindow));
        source_bytes_->seek(at, SEEK_SET);
        const std::size_t got = source_bytes_->read(window_.data(), window_.size());
        window_to_end_ = got < window_.size();
        window_.resize(got);
        window_at_ = at;
    }
    const auto skip = static_cast<std::size_t>(at - window_at_);
    return std::string_view(window_).substr(skip);
}

const ScannedDictionary* UpdateDocument::page_text(QPDFObjGen page) {
    if (!source_bytes_ || object_streams_) return nullptr;
    if (scanned_page_ == page) return scanned_ok_ ? &scanned_ : nullptr;
    scanned_page_ = page;
    scanned_ok_ = false;
    auto at = std::lower_bound(offsets_.begin(), offsets_.end(), page, [](const Offset& o, QPDFObjGen og) {
        return std::pair(o.number, o.generation) < std::pair(og.getObj(), og.getGen());
    });
    if (at == offsets_.end() || at->number != page.getObj() || at->generation != page.getGen()) return nullptr;
    // qpdf counts offsets from the header.
    const qpdf_offset_t start = at->at + static_cast<qpdf_offset_t>(info_.header_offset);
    // Most pages fit a few kilobytes; a longer one is read again, whole.
    for (std::size_t want : {std::size_t{4096}, kMaxScannedObject}) {
        const std::string_view bytes = source_window(start, want);
        switch (scan_dictionary_object(bytes, page.getObj(), page.getGen(), scanned_)) {
        case ScanOutcome::Done: scanned_ok_ = true; return &scanned_;
        case ScanOutcome::Unsupported: return nullptr;
        case ScanOutcome::NeedsMore:
            if (bytes.size() < want) return nullptr;  // the file ends inside the object
            break;
        }
    }
    return nullptr;
}

// The page's annotations as qpdf reads them, as the items of an array's text.
std::string UpdateDocument::annotation_items(QPDFObjGen page) {
    std::string items;
    if (QPDFObjectHandle old = source_.getObject(page).getKey("/Annots"); old.isArray())
        for (QPDFObjectHandle item : old.aitems()) items += item.unparse() + " ";
    return items;
}

util::Status UpdateDocument::write_page_now(QPDFObjGen page, int annotation, bool read_by_qpdf) {
    if (copies_.contains(page)) return util::fail("page " + object_label(page) + " is held for a later change");
    char buf[16];
    const std::string_view number = decimal(buf, annotation);
    if (const ScannedDictionary* text = page_text(page); text && !annotations_held_elsewhere(*text)) {
        // The page as written, its /Annots (a direct array, copied as
        // written) taken out and written again last with the new one.
        std::string_view before = text->text.substr(0, text->text.size() - 2), after, items;
        for (const auto& e : text->entries) {
            if (e.key != "/Annots") continue;
            before = text->text.substr(0, e.key_at);
            after = text->text.substr(e.value_end, text->text.size() - 2 - e.value_end);
            items = e.value.substr(1, e.value.size() - 2);
        }
        const std::string_view last = after.empty() ? before : after;
        write_object(page.getObj(), page.getGen(),
                     {before, after, last.ends_with(' ') ? "" : " ", "/Annots [ ", items,
                      items.empty() || items.ends_with(' ') ? "" : " ", number, " 0 R ] >>"});
        if (!read_by_qpdf) return {};
    } else if (auto s = write_page_read_by_qpdf(page, number); !s) {
        return s;
    }
    // qpdf keeps every object it has read; this one is done with.
    source_.replaceObject(page, QPDFObjectHandle::newNull());
    return {};
}

util::Status UpdateDocument::write_page_read_by_qpdf(QPDFObjGen page, std::string_view annotation) {
    QPDFObjectHandle source_page = source_.getObject(page);
    if (!source_page.isDictionary())
        return util::fail("object " + object_label(page) + " is " + source_page.getTypeName() + ", not a dictionary");
    QPDFObjectHandle copy = source_page.shallowCopy();
    copy.removeKey("/Annots");
    auto body = copy_text(page, copy, "/Annots [ " + annotation_items(page) + std::string(annotation) + " 0 R ] ");
    if (!body) return util::fail(body.error());
    write_object(page.getObj(), page.getGen(), *body);
    return {};
}

std::string UpdateDocument::trailer_entries() {
    QPDFObjectHandle trailer = source_.getTrailer();
    std::string out;
    for (const char* key : kKeptTrailerKeys)
        if (trailer.hasKey(key)) out += std::string(key) + " " + trailer.getKey(key).unparse() + " ";
    return out;
}

util::Result<std::string> UpdateDocument::serialize() {
    // What follows is held: it holds the signature's placeholders.
    ending_ = true;
    try {
        // Copies carry source numbers, which all come before the new ones.
        for (auto& [og, copy] : copies_) {
            if (skipped_type(copy)) continue;
            auto body = copy_text(og, copy, entries_as_text_[og]);
            if (!body) return util::fail(body.error().context("pdf save"));
            write_object(og.getObj(), og.getGen(), *body);
        }
        copies_.clear();
        entries_as_text_.clear();
        for (auto& [number, body] : reserved_) write_object(number, 0, body);
        reserved_.clear();

        std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
        for (std::size_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].number == entries_[i - 1].number)
                return util::fail("pdf save: object " + std::to_string(entries_[i].number) + " written twice");
        const int highest = entries_.empty() ? 0 : entries_.back().number;

        const std::uint64_t xref_at = info_.size - info_.header_offset + streamed_ + pending_.size();
        const std::string prev = std::to_string(info_.last_xref);
        std::string& out = pending_;
        if (info_.kind == XrefKind::Table) {
            // A table entry holds exactly ten offset digits.
            if (xref_at > kMaxTableOffset)
                return util::fail("pdf save: offset " + std::to_string(xref_at) +
                                  " does not fit the ten digits of a cross-reference table entry");
            const long long size = highest + 1;
            out.reserve(out.size() + entries_.size() * kTableEntry.size() + 256);
            out += "xref\n";
            auto e = entries_.begin();
            for (auto [first, count] : runs(entries_)) {
                out += std::to_string(first) + " " + std::to_string(count) + "\n";
                for (const auto run_end = e + count; e != run_end; ++e) append_table_entry(out, e->offset, e->generation);
            }
            out += "trailer\n<< " + trailer_entries() + "/Size " + std::to_string(size) + " /Prev " + prev + " >>";
        } else {
            if (highest >= kMaxObjectNumber) return util::fail("pdf save: no object number left for the cross-reference stream");
            const int self = highest + 1;
            entries_.push_back({self, 0, xref_at});
            const long long size = self + 1;
            // Offsets take 4 bytes unless the file has grown past 4 GiB.
            int width = 4;
            while (width < 8 && (xref_at >> (8 * width)) != 0) ++width;
            std::string rows;
            rows.reserve(entries_.size() * static_cast<std::size_t>(width + 3));
            for (const auto& e : entries_) {
                rows += static_cast<char>(1);
                for (int i = width - 1; i >= 0; --i) rows += static_cast<char>((e.offset >> (8 * i)) & 0xFF);
                rows += static_cast<char>((e.generation >> 8) & 0xFF);
                rows += static_cast<char>(e.generation & 0xFF);
            }
            std::string index;
            for (auto [first, count] : runs(entries_))
                index += (index.empty() ? "" : " ") + std::to_string(first) + " " + std::to_string(count);
            out += std::to_string(self) + " 0 obj\n<< " + trailer_entries() + "/Prev " + prev +
                   " /Type /XRef /Size " + std::to_string(size) + " /W [1 " + std::to_string(width) +
                   " 2] /Index [" + index + "] /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
                   "\nendstream\nendobj";
        }
        out += "\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF";
        entries_.clear();
        if (!sink_status_) return util::fail(sink_status_.error());
        return std::move(out);
    } catch (const std::exception& e) {
        return util::fail(std::string("pdf save: ") + e.what());
    }
}

}  // namespace signing::pdf
