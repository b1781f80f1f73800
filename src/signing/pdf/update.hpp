#pragma once
// The incremental update of a PDF: the objects it adds, the source objects it
// copies and changes, and how it is written after the untouched source bytes
// (objects, cross-reference table or stream, trailer).
//
// The source is read through qpdf, which loads objects from the file on
// demand. The update's objects go to a sink (the output file and its hash) as
// soon as they are final, so that a stamp on every page of a long document
// costs no memory per page; only the objects written last (the form, the
// widget, the signature dictionary) and the cross-reference section are held
// until the end.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "signing/pdf/dictionary_scan.hpp"
#include "util/result.hpp"

namespace signing::pdf {

enum class XrefKind { Table, Stream };

// What the writer needs to know about the source file's bytes.
struct SourceInfo {
    std::uint64_t size = 0;
    std::uint64_t last_xref = 0;       // offset named by the final "startxref"
    XrefKind kind = XrefKind::Table;   // kind of that last cross-reference section
    bool ends_with_line_break = true;
    // Where "%PDF-" starts. Bytes before it (a mail gateway's or web form's
    // leftovers) shift the frame: the file's own offsets (startxref, /Prev,
    // cross-reference entries) count from the header, and so do ours.
    std::uint64_t header_offset = 0;
};

// Reads the end of the file (and the start of its last cross-reference
// section) from `fd`.
util::Result<SourceInfo> inspect_source(int fd);

// Takes the update's bytes as they are written, in order.
using ByteSink = std::function<util::Status(std::string_view bytes)>;

class UpdateDocument {
public:
    UpdateDocument(QPDF& source, SourceInfo info);

    // From now on, written objects are handed to `sink` in chunks; without a
    // sink every byte is held until serialize().
    void stream_to(ByteSink sink);

    // Whether `count` more objects can be numbered without passing the
    // largest object number; a source that uses the top numbers has none.
    bool has_room_for(long long count) const;

    QPDF& source() { return source_; }
    const SourceInfo& info() const { return info_; }

    // A new object numbered after every object of the source (generation 0),
    // and after every number its cross-reference sections cover (/Size).
    // The returned handle is an indirect reference that can be stored in
    // copied dictionaries and arrays; its body is given with set_body() and
    // held until serialize(), which writes such objects last, in the order of
    // their numbers.
    QPDFObjectHandle reserve();
    // `body` is the text between "N G obj" and "endobj".
    void set_body(const QPDFObjectHandle& reserved, std::string body);
    // A new object written at once; its body may be given in pieces.
    int add_object(std::string_view body);
    int add_object(std::initializer_list<std::string_view> body);

    // The value of `key` in the holder's dictionary, from the update's copy
    // when the holder has been copied, else from the source.
    QPDFObjectHandle object_entry(QPDFObjGen holder, const std::string& key);
    // Copies a source object into the update (once) and answers the copy to
    // change; it must be a dictionary.
    util::Result<QPDFObjectHandle> clone_for_update(QPDFObjGen og);
    // Same for an array object.
    util::Result<QPDFObjectHandle> clone_array_for_update(QPDFObjGen og);
    // Adds `ref` to the array under `key` of the holder: pushed onto a
    // referenced array object, appended to a copy of a direct array, or a new
    // array when the key holds anything else.
    util::Status append_reference(QPDFObjGen holder, const std::string& key, QPDFObjectHandle ref);
    // Pages are then read from the source's own bytes, `source_bytes` (the
    // whole file), unless the document has object streams: page_text() and
    // the copies write_page_now() writes. qpdf would keep every page it reads
    // and read every object a page names to write its copy.
    void copy_pages_from(std::shared_ptr<InputSource> source_bytes);

    // The page's dictionary from the source bytes, valid until the next
    // call for another page; none when the document has object streams, no
    // bytes were given, or the scanner leaves the object to qpdf (a stream,
    // damage, a key given twice, syntax it does not read).
    const ScannedDictionary* page_text(QPDFObjGen page);

    // Sets `key` in the holder's copy to `value`, written as given: for
    // values naming objects of the update, which a qpdf dictionary cannot
    // hold (it reads an unknown object as null and drops the key).
    util::Status set_entry(QPDFObjGen holder, const std::string& key, std::string value);
    // Writes the page's copy now, with `annotation` (an object of the update)
    // added to its /Annots as a direct array (an /Annots array object is left
    // as it is: pages may share one), and lets the source forget the page,
    // which is never read again, when qpdf has read it: here, or before as
    // `read_by_qpdf` says. Nothing of the page stays in memory.
    util::Status write_page_now(QPDFObjGen page, int annotation, bool read_by_qpdf = true);

    // Ends the update: the copies still held (ascending), the reserved
    // objects (ascending), the cross-reference section of the source's kind,
    // the trailer and "startxref". Answers the bytes not yet handed to the
    // sink (with no sink: the whole update, from its optional line break and
    // comment line). Offsets count from the header.
    util::Result<std::string> serialize();
    // Bytes handed to the sink so far.
    std::uint64_t streamed() const { return streamed_; }

private:
    util::Result<QPDFObjectHandle> clone(QPDFObjGen og);
    std::string trailer_entries();
    util::Result<std::string> copy_text(QPDFObjGen og, QPDFObjectHandle copy, const std::string& more);
    std::string annotation_items(QPDFObjGen page);
    util::Status write_page_read_by_qpdf(QPDFObjGen page, std::string_view annotation);
    std::string_view source_window(qpdf_offset_t at, std::size_t at_least);
    void write_object(int number, int generation, std::string_view body);
    // The same, the body given in pieces.
    void write_object(int number, int generation, std::initializer_list<std::string_view> body);
    void flush();

    struct XrefEntry {
        int number;
        int generation;
        std::uint64_t offset;
    };

    QPDF& source_;
    SourceInfo info_;
    std::map<QPDFObjGen, QPDFObjectHandle> copies_;
    std::map<QPDFObjGen, std::string> entries_as_text_;  // set_entry() values of copies
    std::map<int, std::string> reserved_;
    long long next_number_;
    bool object_streams_ = false;    // the source holds objects in object streams
    struct Offset {
        int number, generation;
        qpdf_offset_t at;                // from the header
    };
    std::vector<Offset> offsets_;        // of the source's uncompressed objects, by number
    std::shared_ptr<InputSource> source_bytes_;
    // Source bytes read ahead for the page scanner: pages mostly come in
    // the file's order, so one read serves many.
    std::string window_;
    qpdf_offset_t window_at_ = 0;
    bool window_to_end_ = false;     // the window reaches the end of the file
    // The last page scanned, views into `window_`.
    std::optional<QPDFObjGen> scanned_page_;
    bool scanned_ok_ = false;
    ScannedDictionary scanned_;
    ByteSink sink_;
    util::Status sink_status_;
    std::string pending_;           // written, not yet handed to the sink
    std::uint64_t streamed_ = 0;    // handed to the sink
    bool ending_ = false;           // serialize() has begun: nothing more is handed over
    std::vector<XrefEntry> entries_;
};

std::string object_label(QPDFObjGen og);  // "(12, 0)"

// Real numbers as the update writes them: up to four decimals, no trailing
// zeros, at least one digit after the point ("130.9", "0.0").
std::string format_real(double v);

}  // namespace signing::pdf
