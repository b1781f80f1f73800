/*
 * Reads two things from a PDF's catalog through qpdf: how far a DocMDP certification allows later
 * changes, and which unsigned signature field could take a signature. The permission comes from
 * the signature references under /Perms. The field search walks /AcroForm /Fields depth first,
 * collects candidates in that order and then picks one. Neither changes the document.
 */
#include "signing/pdf/certification.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <qpdf/QPDFObjectHandle.hh>

namespace signing::pdf {
namespace {

// Only dictionaries are asked for keys: qpdf warns about any other lookup,
// and its warnings mark a damaged file here.
QPDFObjectHandle entry(QPDFObjectHandle dict, const char* key) {
    // A null handle answers isArray, isInteger and similar tests with false, so lookups can be
    // chained without checking each step.
    return dict.isDictionary() ? dict.getKey(key) : QPDFObjectHandle::newNull();
}

std::optional<std::array<double, 4>> read_rect(QPDFObjectHandle v) {
    if (!v.isArray() || v.getArrayNItems() != 4) return std::nullopt;
    std::array<double, 4> r{};
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle n = v.getArrayItem(i);
        if (!n.isNumber() || !std::isfinite(n.getNumericValue())) return std::nullopt;
        r[static_cast<std::size_t>(i)] = n.getNumericValue();
    }
    // The array may name any two opposite corners: [300 200 100 50] becomes {100, 50, 300, 200},
    // the order visible() relies on.
    return std::array<double, 4>{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]),
                                 std::max(r[1], r[3])};
}

// A terminal field's widget: the field itself when it is one (no kids), else
// its first kid held by reference.
std::optional<QPDFObjectHandle> widget_of(QPDFObjectHandle field, QPDFObjectHandle kids) {
    if (!kids.isArray()) {
        if (entry(field, "/Subtype").isNameAndEquals("/Widget")) return field;
        return std::nullopt;
    }
    for (QPDFObjectHandle kid : kids.aitems())
        if (kid.isIndirect() && kid.isDictionary()) return kid;
    return std::nullopt;
}

// A field whose kids carry no /T is terminal: its kids are its widgets.
bool has_field_kids(QPDFObjectHandle kids) {
    if (!kids.isArray()) return false;
    for (QPDFObjectHandle kid : kids.aitems())
        if (entry(kid, "/T").isString()) return true;
    return false;
}

void find_fields(QPDFObjectHandle array, QPDFObjectHandle inherited_type, int depth,
                 std::vector<EmptySignatureField>& found) {
    // Depths 0 to 3 are searched, which also ends the recursion when /Kids loops back to an
    // ancestor.
    if (depth >= 4 || !array.isArray()) return;
    for (QPDFObjectHandle field : array.aitems()) {
        // Results are given as object numbers, which a direct field does not have.
        if (!field.isIndirect() || !field.isDictionary()) continue;
        QPDFObjectHandle type = field.hasKey("/FT") ? field.getKey("/FT") : inherited_type;
        QPDFObjectHandle kids = field.getKey("/Kids");
        if (has_field_kids(kids)) {
            find_fields(kids, type, depth + 1, found);
            continue;
        }
        // getKey gives null for an absent key, so a missing /V and a null one both count as empty.
        if (!type.isNameAndEquals("/Sig") || !field.getKey("/V").isNull()) continue;
        auto widget = widget_of(field, kids);
        if (!widget) continue;
        // Without a usable /Rect the zeros stay and visible() is false; the field is still kept as
        // a fallback.
        EmptySignatureField f{field.getObjGen(), widget->getObjGen(), std::nullopt, {}};
        if (QPDFObjectHandle page = widget->getKey("/P"); page.isIndirect() && page.isDictionary())
            f.page = page.getObjGen();
        if (auto rect = read_rect(widget->getKey("/Rect"))) f.rect = *rect;
        found.push_back(f);
    }
}

}  // namespace

int docmdp_permission(QPDF& source) {
    QPDFObjectHandle references = entry(entry(entry(source.getRoot(), "/Perms"), "/DocMDP"), "/Reference");
    if (!references.isArray()) return 0;
    // 0 also means that no DocMDP reference has been seen yet. The strictest one wins: a /P of 3
    // followed by a missing /P gives min(3, 2) = 2.
    int permission = 0;
    for (QPDFObjectHandle r : references.aitems()) {
        if (!entry(r, "/TransformMethod").isNameAndEquals("/DocMDP")) continue;
        QPDFObjectHandle p = entry(entry(r, "/TransformParams"), "/P");
        const int value = p.isInteger() && p.getIntValue() >= 1 && p.getIntValue() <= 3 ? static_cast<int>(p.getIntValue()) : 2;
        permission = permission == 0 ? value : std::min(permission, value);
    }
    return permission;
}

std::optional<EmptySignatureField> find_empty_signature_field(QPDF& source) {
    std::vector<EmptySignatureField> found;
    find_fields(entry(entry(source.getRoot(), "/AcroForm"), "/Fields"), QPDFObjectHandle::newNull(), 0, found);
    auto shown = std::find_if(found.begin(), found.end(), [](const auto& f) { return f.visible() && f.page; });
    if (shown != found.end()) return *shown;
    // This fallback may have no page or an empty rectangle, so callers must check both.
    if (!found.empty()) return found.front();
    return std::nullopt;
}

}  // namespace signing::pdf
