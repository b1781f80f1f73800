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

// Lists `widget` in the form's /Fields and sets /SigFlags (ORed with 3),
// keeping the form where the catalog holds it: by reference, or directly
// (a new form when there is none).
util::Status update_form(UpdateDocument& update, QPDFObjectHandle widget);

// The pages a placement selects, in order, loading the whole page tree only
// when the selection needs it.
std::vector<QPDFObjGen> selected_pages(QPDF& source, std::string_view page);
// The document's first page, found by walking down the page tree.
std::optional<QPDFObjGen> first_page(QPDF& source);

}  // namespace signing::pdf
