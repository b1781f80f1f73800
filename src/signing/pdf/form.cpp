/*
 * Registers a signature field in the document's form through an UpdateDocument, and lists field
 * names and pages from the source. PageWalk keeps a stack of /Kids arrays: enter sets a pending
 * leaf, pushes a level or passes the node over, and next loops until a leaf is pending and hands
 * it out. SelectedPages wraps such a walk when every page is selected and otherwise serves a list
 * prepared in its constructor.
 */
#include "signing/pdf/form.hpp"

#include <cstdint>
#include <utility>

#include "signing/pdf/placement.hpp"

namespace signing::pdf {
namespace {

// Bits already set are kept: 4 becomes 7, while a missing or non-integer value becomes 3.
std::int64_t sig_flags(QPDFObjectHandle v) { return v.isInteger() ? (v.getIntValue() | 3) : 3; }

// Takes each /T by itself, without joining parent names, so a name found at any searched level
// counts as taken. The depth limit also ends loops through /Kids.
void collect_names(QPDFObjectHandle array, int depth, std::set<std::string>& names) {
    if (depth >= 4 || !array.isArray()) return;
    for (QPDFObjectHandle field : array.aitems()) {
        if (!field.isDictionary()) continue;
        QPDFObjectHandle t = field.getKey("/T");
        if (t.isString()) names.insert(t.getUTF8Value());
        collect_names(field.getKey("/Kids"), depth + 1, names);
    }
}

}  // namespace

util::Status update_form(UpdateDocument& update, std::optional<QPDFObjectHandle> new_field) {
    QPDFObjectHandle root = update.source().getTrailer().getKey("/Root");
    if (!root.isIndirect()) return util::fail("catalog: trailer /Root is missing or not a reference");
    const QPDFObjGen catalog = root.getObjGen();
    QPDFObjectHandle form = update.object_entry(catalog, "/AcroForm");
    // The catalog holds just a reference to the form, so it stays as it is and the form object
    // takes the new flags.
    if (form.isIndirect()) {
        const QPDFObjGen og = form.getObjGen();
        if (new_field)
            if (auto s = update.append_reference(og, "/Fields", *new_field); !s) return s;
        std::int64_t flags = sig_flags(update.object_entry(og, "/SigFlags"));
        auto copy = update.clone_for_update(og);
        if (!copy) return util::fail(copy.error());
        copy->replaceKey("/SigFlags", QPDFObjectHandle::newInteger(flags));
        return {};
    }
    // qpdf handles share the object they refer to, so replacing keys in `form` itself would alter
    // the object it came from.
    QPDFObjectHandle direct = form.isDictionary() ? form.shallowCopy() : QPDFObjectHandle::newDictionary();
    QPDFObjectHandle fields = direct.getKey("/Fields");
    if (!new_field) {
        // A field already listed: only the flags change.
    } else if (fields.isIndirect() && !fields.isNull()) {
        // `direct` keeps its reference to this array, so the new field goes into the array object.
        // A reference that resolves to null takes the branch below and is replaced by a new direct
        // array.
        auto array = update.clone_array_for_update(fields.getObjGen());
        if (!array) return util::fail(array.error());
        array->appendItem(*new_field);
    } else {
        // The shallow copy of the form still shares its /Fields array, so the array is copied too
        // before appending.
        QPDFObjectHandle list = fields.isArray() ? fields.shallowCopy() : QPDFObjectHandle::newArray();
        list.appendItem(*new_field);
        direct.replaceKey("/Fields", list);
    }
    direct.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(sig_flags(direct.getKey("/SigFlags"))));
    auto copy = update.clone_for_update(catalog);
    if (!copy) return util::fail(copy.error());
    copy->replaceKey("/AcroForm", direct);
    return {};
}

std::set<std::string> collect_field_names(QPDF& source) {
    std::set<std::string> names;
    QPDFObjectHandle root = source.getTrailer().getKey("/Root");
    if (!root.isIndirect() || !root.isDictionary()) return names;
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (form.isDictionary()) collect_names(form.getKey("/Fields"), 0, names);
    return names;
}

// Gaps are filled: with Signature1 and Signature3 taken, the answer is Signature2.
std::string free_field_name(const std::set<std::string>& taken) {
    for (unsigned long long n = 1;; ++n) {
        std::string name = "Signature" + std::to_string(n);
        if (!taken.contains(name)) return name;
    }
}

PageWalk::PageWalk(QPDF& source, UpdateDocument* bytes) : bytes_(bytes) { enter(source.getRoot().getKey("/Pages")); }

void PageWalk::enter(QPDFObjectHandle node) {
    if (bytes_ && node.isIndirect()) {
        // The same test as below, on the text: no /Kids and not a /Pages node.
        if (auto text = bytes_->page_text(node.getObjGen()); text && !text->has("/Kids")) {
            // A /Pages node without /Kids is an empty subtree and yields no leaf.
            if (text->value("/Type") != "/Pages") leaf_ = node.getObjGen();
            return;
        }
    }
    if (!node.isDictionary()) return;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray()) {
        // insert reports false for a node walked before, which is what makes a loop in the tree
        // end.
        if (!node.isIndirect() || walked_.insert(node.getObjGen()).second) stack_.push_back({kids});
    } else if (node.isIndirect() && !node.getKey("/Type").isNameAndEquals("/Pages")) {
        // A node without /Type still counts as a page; a direct one has no object number to hand
        // out.
        leaf_ = node.getObjGen();
    }
}

std::optional<QPDFObjGen> PageWalk::next() {
    while (!leaf_ && !stack_.empty()) {
        Level& level = stack_.back();
        if (level.next >= level.kids.getArrayNItems()) {
            stack_.pop_back();
            continue;
        }
        // The index moves on before enter is called, because enter may push to the stack and so
        // invalidate `level`.
        QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
        if (kid.isIndirect()) enter(kid);
    }
    // Taking the leaf also clears it, so the next call resumes the walk. Once the tree is used up,
    // further calls give nullopt.
    return std::exchange(leaf_, std::nullopt);
}

SelectedPages::SelectedPages(QPDF& source, std::string_view page, UpdateDocument* bytes) {
    if (selects_every_page(page)) {
        walk_.emplace(source, bytes);
        return;
    }
    // This walk is made without `bytes`, so its nodes are read through qpdf.
    PageWalk walk(source);
    if (page == "first") {
        if (auto first = walk.next()) listed_.push_back(*first);
        return;
    }
    std::vector<QPDFObjGen> pages;
    while (auto p = walk.next()) pages.push_back(*p);
    // The positions index `pages` unchecked, so select_pages must return zero-based values below
    // pages.size().
    for (std::size_t i : select_pages(page, pages.size())) listed_.push_back(pages[i]);
}

std::optional<QPDFObjGen> SelectedPages::next() {
    if (walk_) return walk_->next();
    if (at_ < listed_.size()) return listed_[at_++];
    return std::nullopt;
}

std::optional<QPDFObjGen> first_page(QPDF& source) { return PageWalk(source).next(); }

std::vector<QPDFObjGen> selected_pages(QPDF& source, std::string_view page) {
    std::vector<QPDFObjGen> out;
    SelectedPages pages(source, page);
    while (auto p = pages.next()) out.push_back(*p);
    return out;
}

}  // namespace signing::pdf
