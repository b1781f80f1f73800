#pragma once
// PinStatus: the outcome of a PIN change or unblock, as the front-end sees it.
#include <string>
#include <nlohmann/json.hpp>

#include "pkcs11/errors.hpp"

namespace pkcs11 {

struct PinStatus {
    enum class Kind { Success, WrongPin, PinLocked, LibraryNotFound, Error };
    Kind kind = Kind::Success;
    std::string error;  // the text of Kind::Error

    static PinStatus success() { return {Kind::Success, {}}; }
    static PinStatus wrong_pin() { return {Kind::WrongPin, {}}; }
    static PinStatus pin_locked() { return {Kind::PinLocked, {}}; }
    static PinStatus library_not_found() { return {Kind::LibraryNotFound, {}}; }
    static PinStatus failure(std::string text) { return {Kind::Error, std::move(text)}; }

    bool operator==(const PinStatus&) const = default;
};

// "success", "wrong_pin", "pin_locked", "library_not_found", or {"error": text}.
nlohmann::json to_json(const PinStatus& status);
// "Success", "WrongPin", ..., or Error("text") with the text quoted and escaped;
// used as the error text of token operations whose token cannot be located.
std::string debug_text(const PinStatus& status);

// LibraryNotFound for a driver that cannot be loaded, WrongPin and PinLocked
// for those kinds of error (error_kind), otherwise Error with the error's text.
PinStatus pin_status_from_error(const DriverError& error);

}  // namespace pkcs11
