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
inline constexpr char kCannotReadSignature[] = "Cannot read .p7s";
inline constexpr char kCannotParseSignature[] = "Cannot parse .p7s";
inline constexpr char kClientCert[] = "client cert";
inline constexpr char kStampFailed[] = "stamp failed (non-fatal)";
// A token looked up by its label and serial that is not in its driver's
// slots: "Token '{label}' not found".
inline constexpr char kTokenNotFound[] = "Token '";
// The viewer's failure when the desktop names no handler for a type.
inline constexpr char kNoApplication[] = "no application is set to open ";
// The HTTP client's failures, inside whatever context a caller put first.
inline constexpr char kHttpFailed[] = "http: ";
// The end of a file command's system error, "<message> (os error N)".
inline constexpr char kOsErrorNotFound[] = " (os error 2)";
inline constexpr char kOsErrorDenied[] = " (os error 13)";

// A driver call's reason, the end of a kDriverCallFailed text: the PKCS#11
// return values a user can do something about.
inline constexpr char kDriverTokenNotRecognized[] =
    "The Cryptoki library and/or slot does not recognize the token in the slot";
inline constexpr char kDriverPinLenRange[] = "The specified PIN is too long or too short";
inline constexpr char kDriverPinIncorrect[] = "The specified PIN is incorrect";
inline constexpr char kDriverPinInvalid[] = "The specified PIN has invalid characters in it";
inline constexpr char kDriverPinLocked[] = "The specified PIN is locked and cannot be used";
inline constexpr char kDriverPinExpired[] = "The specified PIN has expired";
inline constexpr char kDriverPinTooWeak[] = "The specified PIN is too weak so it could be easy to guess";
inline constexpr char kDriverUserPinNotInitialized[] = "The normal user's PIN has not yet been initialized";
inline constexpr char kDriverTokenNotPresent[] =
    "The token was not present in its slot at the time that the function was invoked";
inline constexpr char kDriverDeviceRemoved[] = "The token was removed from its slot during the execution of the function";
inline constexpr char kDriverDeviceError[] = "Some problem has occurred with the token and/or slot";
inline constexpr char kDriverDeviceMemory[] =
    "The token does not have sufficient memory to perform the requested function";
inline constexpr char kDriverWriteProtected[] =
    "The requested action could not be performed because the token is write-protected";

// The updater's refusals: a package whose signature does not verify, or
// verifies for another (older) release; a check or a download that failed on
// the way; an installation without an update address or key; a program file
// that could not be replaced.
inline constexpr char kUpdateSignatureCheck[] = "signature check";
inline constexpr char kUpdateInvalidSignature[] = "invalid signature";
inline constexpr char kUpdateSignedForAnotherRelease[] = "signature check: the signed package is not the offered release";
inline constexpr char kUpdateCheckFailed[] = "update check failed";
inline constexpr char kUpdateDownloadFailed[] = "download failed";
inline constexpr char kUpdateNoEndpoint[] = "no updater endpoint is configured";
inline constexpr char kUpdateInsecureEndpoint[] =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr char kUpdateInvalidKey[] = "invalid update public key";
inline constexpr char kUpdateInstall[] = "install";

enum class Match {
    Exact,    // the whole text
    Prefix,   // the text begins with it
    Context,  // the text begins with it and ": "
    Suffix,   // the text ends with it
    Within,   // the text holds it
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
    {"cannot_read_signature", kCannotReadSignature, Match::Context, Kind::Io},
    {"cannot_parse_signature", kCannotParseSignature, Match::Context, Kind::Other},
    {"client_cert", kClientCert, Match::Context, Kind::Other},
    {"stamp_failed", kStampFailed, Match::Context, Kind::Other},
    {"no_application", kNoApplication, Match::Prefix, Kind::Other},
    {"token_not_found", kTokenNotFound, Match::Prefix, Kind::NotFound},
    {"http_failed", kHttpFailed, Match::Within, Kind::Network},
    {"file_not_found", kOsErrorNotFound, Match::Suffix, Kind::Io},
    {"permission_denied", kOsErrorDenied, Match::Suffix, Kind::Io},
    {"token_not_recognized", kDriverTokenNotRecognized, Match::Suffix, Kind::Other},
    {"pin_len_range", kDriverPinLenRange, Match::Suffix, Kind::Other},
    {"pin_incorrect", kDriverPinIncorrect, Match::Suffix, Kind::WrongPin},
    {"pin_invalid", kDriverPinInvalid, Match::Suffix, Kind::Other},
    {"pin_locked_driver", kDriverPinLocked, Match::Suffix, Kind::PinLocked},
    {"pin_expired", kDriverPinExpired, Match::Suffix, Kind::Other},
    {"pin_too_weak", kDriverPinTooWeak, Match::Suffix, Kind::Other},
    {"user_pin_not_initialized", kDriverUserPinNotInitialized, Match::Suffix, Kind::Other},
    {"token_not_present", kDriverTokenNotPresent, Match::Suffix, Kind::Other},
    {"device_removed", kDriverDeviceRemoved, Match::Suffix, Kind::Other},
    {"device_error", kDriverDeviceError, Match::Suffix, Kind::Other},
    {"device_memory", kDriverDeviceMemory, Match::Suffix, Kind::Other},
    {"token_write_protected", kDriverWriteProtected, Match::Suffix, Kind::Other},
    {"update_signature_check", kUpdateSignatureCheck, Match::Context, Kind::Other},
    {"update_invalid_signature", kUpdateInvalidSignature, Match::Context, Kind::Other},
    {"update_signed_for_another_release", kUpdateSignedForAnotherRelease, Match::Exact, Kind::Other},
    {"update_check_failed", kUpdateCheckFailed, Match::Context, Kind::Network},
    {"update_download_failed", kUpdateDownloadFailed, Match::Context, Kind::Network},
    {"update_no_endpoint", kUpdateNoEndpoint, Match::Exact, Kind::Other},
    {"update_insecure_endpoint", kUpdateInsecureEndpoint, Match::Exact, Kind::Other},
    {"update_invalid_key", kUpdateInvalidKey, Match::Context, Kind::Other},
    {"update_install_failed", kUpdateInstall, Match::Context, Kind::Io},
};

}  // namespace util::page_texts
