#pragma once
// Certified documents: the changes a DocMDP certification permits after it,
// and the empty signature fields a certified document may offer for signing.
#include <array>
#include <optional>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>

namespace signing::pdf {

// The /P of the document's DocMDP certification: 1 (no change at all),
// 2 (form filling and signing) or 3 (also annotations); a value missing or
// out of range counts as 2. 0 when the document is not certified.
int docmdp_permission(QPDF& source);

// A signature field without a value, ready to be signed into.
struct EmptySignatureField {
    QPDFObjGen field;                  // the terminal field, which takes /V
    QPDFObjGen widget;                 // its widget: the field itself or its first kid
    std::optional<QPDFObjGen> page;    // the widget's /P
    std::array<double, 4> rect{};      // the widget's /Rect, corners ordered
    bool visible() const { return rect[2] - rect[0] > 0 && rect[3] - rect[1] > 0; }
};

// The first empty signature field of the form (four levels of /Kids, /FT
// inherited) whose widget shows on a page, else the first one at all.
std::optional<EmptySignatureField> find_empty_signature_field(QPDF& source);

}  // namespace signing::pdf
