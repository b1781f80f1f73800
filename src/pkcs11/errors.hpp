#pragma once
// Driver errors and their texts. Every PKCS#11 failure in the token layer is
// a DriverError; its text form is what reaches the front-end and web pages,
// and the few return values a caller must react to become short codes.
#include <expected>
#include <string>
#include <string_view>

#include <p11-kit/pkcs11.h>

#include "util/page_texts.hpp"
#include "util/result.hpp"

namespace pkcs11 {

// The short codes callers react to; pages explain them (util/page_texts).
using util::page_texts::kPinLocked;
using util::page_texts::kWrongPin;
using util::page_texts::kWrongPinCountLow;
using util::page_texts::kWrongPinFinalTry;
// A token operation that could not have its turn in time.
using util::page_texts::kTokenBusy;
using util::page_texts::kTokenBusyStillRunning;

struct DriverError {
    enum class Kind {
        LibraryLoad,      // the dynamic loader could not open the library
        Pkcs11,           // a PKCS#11 function returned something other than CKR_OK
        MissingFunction,  // the driver's function list has no entry for the call
        Other,            // anything else the binding could not convert
    };
    Kind kind = Kind::Other;
    std::string function;  // PKCS#11 function name without "C_" (Kind::Pkcs11)
    CK_RV rv = CKR_OK;     // return value (Kind::Pkcs11)
    std::string detail;    // loader message (Kind::LibraryLoad) or text (Kind::Other)

    // `function` may be given with or without its "C_" prefix.
    static DriverError pkcs11(std::string_view function, CK_RV rv);
    static DriverError library_load(std::string loader_message);
    static DriverError missing_function();
    static DriverError other(std::string text);

    bool is(CK_RV value) const { return kind == Kind::Pkcs11 && rv == value; }
};

template <class T>
using DriverResult = std::expected<T, DriverError>;
using DriverStatus = std::expected<void, DriverError>;

// The description of a return value, e.g. "The specified PIN is incorrect".
std::string rv_description(CK_RV rv);

// The kind callers react to: WrongPin for CKR_PIN_INCORRECT, PinLocked for
// CKR_PIN_LOCKED, Other for the rest. Every decision on a return value reads
// it here, so each code is mapped in one place.
util::Kind error_kind(const DriverError& error);

// "Function::Login: PKCS11 error: ..." for a PKCS#11 error; the other kinds
// have their own fixed texts. Carries error_kind.
util::Error error_text(const DriverError& error);

// The short code of the error's kind ("wrong_pin", "pin_locked"), otherwise
// the text form. Carries error_kind.
util::Error error_code_or_text(const DriverError& error);

}  // namespace pkcs11
