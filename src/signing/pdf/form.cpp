#include "signing/pdf/form.hpp"

#include <cstdint>

#include "signing/pdf/placement.hpp"

namespace signing::pdf {
namespace {

std::int64_t sig_flags(QPDFObjectHandle v) { return v.isInteger() ? (v.getIntValue() | 3) : 3; }

void collect_names(QPDFObjectHandle array, int depth, std::set<std::string>& names) {
    if (depth >= 4 || !array.isArray()) return;
    for (QPDFObjectHandle field : array.aitems()) {
        if (!field.isDictionary()) continue;
        QPDFObjectHandle t = field.getKey("/T");
        if (t.isString()) names.insert(t.getUTF8Value());
        collect_names(field.getKey("/Kids"), depth + 1, names);
    }
}

// The page tree's leaves in page order, at most `limit` of them, read
// without qpdf's page-tree repairs: those give direct or repeated pages new
// object numbers that exist only in memory, which the update would then
// write as orphans or reuse for its own objects. A page listed twice is the
// same object twice; a node reached again (a loop or a shared subtree) is not
// walked again; a direct kid cannot carry a widget and is passed over.
std::vector<QPDFObjGen> page_leaves(QPDF& source, std::size_t limit) {
    std::vector<QPDFObjGen> pages;
    std::set<QPDFObjGen> walked;
    struct Level {
        QPDFObjectHandle kids;
        int next = 0;
    };
    std::vector<Level> stack;
    auto enter = [&](QPDFObjectHandle node) {
        if (!node.isDictionary()) return;
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (kids.isArray()) {
            if (!node.isIndirect() || walked.insert(node.getObjGen()).second) stack.push_back({kids});
        } else if (node.isIndirect() && !node.getKey("/Type").isNameAndEquals("/Pages")) {
            pages.push_back(node.getObjGen());
        }
    };
    enter(source.getRoot().getKey("/Pages"));
    while (!stack.empty() && pages.size() < limit) {
        Level& level = stack.back();
        if (level.next >= level.kids.getArrayNItems()) {
            stack.pop_back();
            continue;
        }
        QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
        if (kid.isIndirect()) enter(kid);
    }
    return pages;
}

}  // namespace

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
    if (fields.isIndirect() && !fields.isNull()) {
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

std::optional<QPDFObjGen> first_page(QPDF& source) {
    auto pages = page_leaves(source, 1);
    if (pages.empty()) return std::nullopt;
    return pages.front();
}

std::vector<QPDFObjGen> selected_pages(QPDF& source, std::string_view page) {
    if (page == "first") return page_leaves(source, 1);
    const std::vector<QPDFObjGen> pages = page_leaves(source, SIZE_MAX);
    std::vector<QPDFObjGen> out;
    for (std::size_t i : select_pages(page, pages.size())) out.push_back(pages[i]);
    return out;
}

}  // namespace signing::pdf
