#pragma once
// The document structures a signature touches: the form (its field names,
// the new field, /SigFlags) and the page tree.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "signing/pdf/update.hpp"
#include "util/result.hpp"

namespace signing::pdf {

// Names of the form's fields (/T of /Fields and their /Kids, four levels).
std::set<std::string> collect_field_names(QPDF& source);
// "Signature{n}" with the smallest n from 1 that is not taken.
std::string free_field_name(const std::set<std::string>& taken);

// Lists `new_field` (when given) in the form's /Fields and sets /SigFlags
// (ORed with 3), keeping the form where the catalog holds it: by reference,
// or directly (a new form when there is none).
util::Status update_form(UpdateDocument& update, std::optional<QPDFObjectHandle> new_field);

// The page tree's leaves in page order, each read only when it is reached,
// without qpdf's page-tree repairs: those give direct or repeated pages new
// object numbers that exist only in memory, which the update would then
// write as orphans or reuse for its own objects. A page listed twice is the
// same object twice; a node reached again (a loop or a shared subtree) is not
// walked again; a direct kid cannot carry an annotation and is passed over.
//
// With `bytes`, a kid is first looked at in the source's own bytes: a leaf
// found there is handed out without qpdf reading it.
class PageWalk {
public:
    explicit PageWalk(QPDF& source, UpdateDocument* bytes = nullptr);
    std::optional<QPDFObjGen> next();

private:
    struct Level {
        QPDFObjectHandle kids;
        int next = 0;
    };
    void enter(QPDFObjectHandle node);

    UpdateDocument* bytes_;
    std::vector<Level> stack_;
    std::set<QPDFObjGen> walked_;
    std::optional<QPDFObjGen> leaf_;
};

// The pages a placement selects, in order, handed out one at a time. A
// selection of every page walks the tree as it goes; one page (or every page
// when a page number turns out to be past the end) is found by walking the
// tree first.
class SelectedPages {
public:
    SelectedPages(QPDF& source, std::string_view page, UpdateDocument* bytes = nullptr);
    std::optional<QPDFObjGen> next();

private:
    std::optional<PageWalk> walk_;
    std::vector<QPDFObjGen> listed_;
    std::size_t at_ = 0;
};

// The same selection as a list.
std::vector<QPDFObjGen> selected_pages(QPDF& source, std::string_view page);
// The document's first page, found by walking down the page tree.
std::optional<QPDFObjGen> first_page(QPDF& source);

}  // namespace signing::pdf
