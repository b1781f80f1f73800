#include "signing/pdf/form.hpp"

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

}  // namespace signing::pdf
