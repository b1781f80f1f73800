#pragma once
// The incremental update of a PDF: the objects it adds, the source objects it
// copies and changes, and how it is written after the untouched source bytes
// (objects, cross-reference table or stream, trailer).
//
// The source is read through qpdf, which loads objects from the file on
// demand; the update itself is small and lives in memory.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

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

class UpdateDocument {
public:
    UpdateDocument(QPDF& source, SourceInfo info);

    // Whether `count` more objects can be numbered without passing the
    // largest object number; a source that uses the top numbers has none.
    bool has_room_for(long long count) const;

    QPDF& source() { return source_; }
    const SourceInfo& info() const { return info_; }

    // A new object numbered after every object of the source (generation 0),
    // and after every number its cross-reference sections cover (/Size).
    // The returned handle is an indirect reference that can be stored in
    // copied dictionaries and arrays; its body is given with set_body().
    QPDFObjectHandle reserve();
    // `body` is the text between "N G obj" and "endobj".
    void set_body(const QPDFObjectHandle& reserved, std::string body);
    int add_object(std::string body);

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

    // The update's bytes: an optional line break, the comment line, every
    // object in ascending number, the cross-reference section of the source's
    // kind, the trailer and "startxref". Offsets count from the header.
    util::Result<std::string> serialize();

private:
    util::Result<QPDFObjectHandle> clone(QPDFObjGen og);
    std::string trailer_entries();

    QPDF& source_;
    SourceInfo info_;
    std::map<QPDFObjGen, QPDFObjectHandle> copies_;
    std::map<int, std::string> added_;
    long long next_number_;
};

std::string object_label(QPDFObjGen og);  // "(12, 0)"

// Real numbers as the update writes them: up to four decimals, no trailing
// zeros, at least one digit after the point ("130.9", "0.0").
std::string format_real(double v);

}  // namespace signing::pdf
