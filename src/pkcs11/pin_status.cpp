#include "pkcs11/pin_status.hpp"

#include "pkcs11/errors.hpp"
#include "util/encoding.hpp"

namespace pkcs11 {

nlohmann::json to_json(const PinStatus& s) {
    switch (s.kind) {
        case PinStatus::Kind::Success: return "success";
        case PinStatus::Kind::WrongPin: return kWrongPin;
        case PinStatus::Kind::PinLocked: return kPinLocked;
        case PinStatus::Kind::LibraryNotFound: return "library_not_found";
        case PinStatus::Kind::Error: break;
    }
    return nlohmann::json{{"error", s.error}};
}


std::string debug_text(const PinStatus& s) {
    switch (s.kind) {
        case PinStatus::Kind::Success: return "Success";
        case PinStatus::Kind::WrongPin: return "WrongPin";
        case PinStatus::Kind::PinLocked: return "PinLocked";
        case PinStatus::Kind::LibraryNotFound: return "LibraryNotFound";
        case PinStatus::Kind::Error: break;
    }
    return "Error(" + util::debug_quoted(s.error) + ")";
}

PinStatus pin_status_from_error(const DriverError& error) {
    if (error.is(CKR_PIN_INCORRECT)) return PinStatus::wrong_pin();
    if (error.is(CKR_PIN_LOCKED)) return PinStatus::pin_locked();
    if (error.kind == DriverError::Kind::LibraryLoad) return PinStatus::library_not_found();
    return PinStatus::failure(error_text(error));
}

}  // namespace pkcs11
