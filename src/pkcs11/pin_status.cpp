/*
 * Turns driver errors into PinStatus values, and those values into JSON for the front-end or into
 * text for error messages. Kinds without details map to fixed strings; Error alone carries its own
 * text.
 */
#include "pkcs11/pin_status.hpp"

#include "pkcs11/errors.hpp"
#include "util/encoding.hpp"
#include "util/page_texts.hpp"

namespace pkcs11 {

nlohmann::json to_json(const PinStatus& s) {
    switch (s.kind) {
        case PinStatus::Kind::Success: return "success";
        case PinStatus::Kind::WrongPin: return kWrongPin;
        case PinStatus::Kind::PinLocked: return kPinLocked;
        case PinStatus::Kind::LibraryNotFound: return util::page_texts::kLibraryNotFound;
        case PinStatus::Kind::Error: break;
    }
    // The inner braces are one key and value pair, so this builds an object: the text "x" becomes
    // {"error": "x"}.
    return nlohmann::json{{"error", s.error}};
}


std::string debug_text(const PinStatus& s) {
    switch (s.kind) {
        case PinStatus::Kind::Success: return "Success";
        case PinStatus::Kind::WrongPin: return "WrongPin";
        case PinStatus::Kind::PinLocked: return "PinLocked";
        case PinStatus::Kind::LibraryNotFound: return util::page_texts::kLibraryNotFoundCheck;
        case PinStatus::Kind::Error: break;
    }
    return "Error(" + util::debug_quoted(s.error) + ")";
}

PinStatus pin_status_from_error(const DriverError& error) {
    // A load failure is decided before error_kind is asked, so it can't end up as a general Error.
    if (error.kind == DriverError::Kind::LibraryLoad) return PinStatus::library_not_found();
    switch (error_kind(error)) {
        case util::Kind::WrongPin: return PinStatus::wrong_pin();
        case util::Kind::PinLocked: return PinStatus::pin_locked();
        default: return PinStatus::failure(error_text(error));
    }
}

}  // namespace pkcs11
