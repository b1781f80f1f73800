#include "pkcs11/pin_status.hpp"

#include <cstdio>

#include "pkcs11/errors.hpp"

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

namespace {

// Double-quoted with backslash escapes; control characters as \u{..}.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string debug_text(const PinStatus& s) {
    switch (s.kind) {
        case PinStatus::Kind::Success: return "Success";
        case PinStatus::Kind::WrongPin: return "WrongPin";
        case PinStatus::Kind::PinLocked: return "PinLocked";
        case PinStatus::Kind::LibraryNotFound: return "LibraryNotFound";
        case PinStatus::Kind::Error: break;
    }
    return "Error(" + quoted(s.error) + ")";
}

PinStatus pin_status_from_error(const DriverError& error) {
    if (error.is(CKR_PIN_INCORRECT)) return PinStatus::wrong_pin();
    if (error.is(CKR_PIN_LOCKED)) return PinStatus::pin_locked();
    if (error.kind == DriverError::Kind::LibraryLoad) return PinStatus::library_not_found();
    return PinStatus::failure(error_text(error));
}

}  // namespace pkcs11
