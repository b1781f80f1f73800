#pragma once
// The error texts our pages may be answered with that are codes rather than
// sentences for the user, and the beginnings of texts that carry a detail
// after them. The front-end explains each by its key: the list is exported to
// frontend/src/model/native-texts.json, which a test keeps equal to it, so a
// text changed here fails until the page's explanations follow.
//
// Code that produces one of these texts spells it with the constant below.
#include <string_view>

#include "util/result.hpp"

namespace util::page_texts {

// The token layer's short codes.
inline constexpr char kWrongPin[] = "wrong_pin";
inline constexpr char kWrongPinFinalTry[] = "wrong_pin_final_try";
inline constexpr char kWrongPinCountLow[] = "wrong_pin_count_low";
inline constexpr char kPinLocked[] = "pin_locked";
inline constexpr char kTokenBusy[] = "token_busy";
// The same, as the key clean-up words it.
inline constexpr char kTokenBusyStillRunning[] = "token_busy: another token operation is still running";
// A PIN command's outcome, and a PIN check's text, for a driver that cannot be loaded.
inline constexpr char kLibraryNotFound[] = "library_not_found";
inline constexpr char kLibraryNotFoundCheck[] = "LibraryNotFound";

// The bridge's outcome words ("ws-result" details and replies).
inline constexpr char kBusy[] = "busy";
inline constexpr char kTimeout[] = "timeout";
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kUserCancelled[] = "user_cancelled";
inline constexpr char kSignFailed[] = "sign_failed";
// A request withdrawn because the page that sent it has gone.
inline constexpr char kPageLeft[] = "page_left";

// Beginnings: a failing PKCS#11 call, "Function::Login: PKCS11 error: ...";
// a driver the loader refused, "Error loading PKCS#11 library (...)".
inline constexpr char kDriverCallFailed[] = "Function::";
inline constexpr char kDriverLoadFailed[] = "Error loading PKCS#11 library (";
// Contexts (Error::context) put before a failure's own text, with ": ".
inline constexpr char kCannotReadFile[] = "Cannot read file";
inline constexpr char kSignatureInvalid[] = "Signature invalid";

enum class Match {
    Exact,    // the whole text
    Prefix,   // the text begins with it
    Context,  // the text begins with it and ": "
};

struct PageText {
    std::string_view key;  // the front-end's name for it; never changes with the text
    std::string_view text;
    Match match;
    Kind kind;  // of the failure that carries it; a page decides on it too
};

inline constexpr PageText kAll[] = {
    {"wrong_pin", kWrongPin, Match::Exact, Kind::WrongPin},
    {"wrong_pin_final_try", kWrongPinFinalTry, Match::Exact, Kind::WrongPin},
    {"wrong_pin_count_low", kWrongPinCountLow, Match::Exact, Kind::WrongPin},
    {"pin_locked", kPinLocked, Match::Exact, Kind::PinLocked},
    {"token_busy", kTokenBusy, Match::Exact, Kind::TokenBusy},
    {"token_busy_still_running", kTokenBusyStillRunning, Match::Exact, Kind::TokenBusy},
    {"library_not_found", kLibraryNotFound, Match::Exact, Kind::NotFound},
    {"library_not_found_check", kLibraryNotFoundCheck, Match::Exact, Kind::NotFound},
    {"busy", kBusy, Match::Exact, Kind::Other},
    {"timeout", kTimeout, Match::Exact, Kind::Other},
    {"cancelled", kCancelled, Match::Exact, Kind::Other},
    {"user_cancelled", kUserCancelled, Match::Exact, Kind::Other},
    {"sign_failed", kSignFailed, Match::Exact, Kind::Other},
    {"page_left", kPageLeft, Match::Exact, Kind::Other},
    {"driver_call_failed", kDriverCallFailed, Match::Prefix, Kind::Other},
    {"driver_load_failed", kDriverLoadFailed, Match::Prefix, Kind::Other},
    {"cannot_read_file", kCannotReadFile, Match::Context, Kind::Io},
    {"signature_invalid", kSignatureInvalid, Match::Context, Kind::Other},
};

}  // namespace util::page_texts
