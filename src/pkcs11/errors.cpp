/*
 * Turns driver failures into the errors the rest of the program passes on. A DriverError is made
 * by one of four factories, and its kind tells which of its fields carry meaning. error_text then
 * builds readable text from it, using rv_description for return values, while error_code_or_text
 * puts a short code in place of that text for the few values in kReacted. Both take the error kind
 * from the same table, so they agree on what counts as a wrong or locked PIN.
 */
#include "pkcs11/errors.hpp"

#include <cstdio>
#include <utility>

namespace pkcs11 {

// The "C_" prefix is cut from the local view only, so "C_Login" is stored as "Login" and a name
// without the prefix stays whole. The name is copied into the error, which therefore does not
// depend on the caller's buffer.
DriverError DriverError::pkcs11(std::string_view function, CK_RV rv) {
    if (function.starts_with("C_")) function.remove_prefix(2);
    return {Kind::Pkcs11, std::string(function), rv, {}};
}

DriverError DriverError::library_load(std::string loader_message) {
    // No return value exists when the library did not load, so CKR_OK merely fills the field.
    // Check the kind before reading `rv`.
    return {Kind::LibraryLoad, {}, CKR_OK, std::move(loader_message)};
}

// Carries neither name nor detail; error_text supplies the fixed wording for this kind.
DriverError DriverError::missing_function() { return {Kind::MissingFunction, {}, CKR_OK, {}}; }

// The text given here is what error_text later hands back, with nothing added.
DriverError DriverError::other(std::string text) { return {Kind::Other, {}, CKR_OK, std::move(text)}; }

// Gives a sentence for every return value: a fixed text for the listed ones, a text with the
// number in hexadecimal for the rest, so the result is never empty for an unlisted value. It only
// describes. Whether a value is a failure, or one worth reacting to, is decided elsewhere.
std::string rv_description(CK_RV rv) {
    switch (rv) {
    // The other kinds of DriverError hold CKR_OK too, but error_text asks for a description only
    // for the Pkcs11 kind, so this sentence does not slip into their messages.
    case CKR_OK: return "The function executed successfully";
    case CKR_CANCEL: return "The function was cancelled by the application";
    case CKR_HOST_MEMORY: return "The computer running the library has insufficient memory";
    case CKR_SLOT_ID_INVALID: return "The specified slot ID is not valid";
    case CKR_GENERAL_ERROR: return "Some horrible, unrecoverable error has occurred";
    case CKR_FUNCTION_FAILED: return "The requested function could not be performed";
    case CKR_ARGUMENTS_BAD: return "Generic error code which indicates that the arguments supplied are in some way not appropriate";
    case CKR_NO_EVENT: return "No new slot events to return";
    case CKR_NEED_TO_CREATE_THREADS: return "The library cannot create threads of its own";
    case CKR_CANT_LOCK: return "The type of locking requested by the application is not available";
    case CKR_ATTRIBUTE_READ_ONLY: return "An attempt was made to set a value for an attribute which may not be set or modified";
    case CKR_ATTRIBUTE_SENSITIVE: return "An attempt was made to obtain the value of an attribute of an object which cannot be satisfied because the object is sensitive or unextractable";
    case CKR_ATTRIBUTE_TYPE_INVALID: return "An invalid attribute type was specified in a template";
    case CKR_ATTRIBUTE_VALUE_INVALID: return "An invalid value was specified for a particular attribute in a template";
    case CKR_ACTION_PROHIBITED: return "This value can only be returned by C_CopyObject, C_SetAttributeValue and C_DestroyObject";
    case CKR_DATA_INVALID: return "The plaintext input data to a cryptographic operation is invalid";
    case CKR_DATA_LEN_RANGE: return "The plaintext input data to a cryptographic operation has a bad length";
    // The texts taken from page_texts are shared constants, so changing their wording there
    // changes what is reported here; the literals in this switch are changed in place.
    case CKR_DEVICE_ERROR: return util::page_texts::kDriverDeviceError;
    case CKR_DEVICE_MEMORY: return util::page_texts::kDriverDeviceMemory;
    case CKR_DEVICE_REMOVED: return util::page_texts::kDriverDeviceRemoved;
    case CKR_ENCRYPTED_DATA_INVALID: return "The encrypted input to a decryption operation has been determined to be invalid ciphertext";
    case CKR_ENCRYPTED_DATA_LEN_RANGE: return "The ciphertext input to a decryption operation has been determined to be invalid ciphertext solely on the basis of its length";
    // A separate return value from CKR_CANCEL above, so each needs its own case.
    case CKR_FUNCTION_CANCELED: return "The function was canceled in mid-execution";
    case CKR_FUNCTION_NOT_PARALLEL: return "There is currently no function executing in parallel in the specified session";
    case CKR_FUNCTION_NOT_SUPPORTED: return "The requested function is not supported by this Cryptoki library";
    case CKR_KEY_HANDLE_INVALID: return "The specified key handle is not valid";
    case CKR_KEY_SIZE_RANGE: return "The supplied key's size is outside the range of key sizes that it can handle";
    case CKR_KEY_TYPE_INCONSISTENT: return "The specified key is not the correct type of key to use with the specified mechanism";
    case CKR_KEY_NOT_NEEDED: return "An extraneous key was supplied";
    case CKR_KEY_CHANGED: return "The key is not the same key that was being used in the original saved session";
    case CKR_KEY_NEEDED: return "The session state cannot be restored because a key is needed";
    case CKR_KEY_INDIGESTIBLE: return "The value of the specified key cannot be digested";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not set to allow it to do";
    case CKR_KEY_NOT_WRAPPABLE: return "The key cannot be wrapped";
    case CKR_KEY_UNEXTRACTABLE: return "The specified private or secret key can't be wrapped because its CKA_EXTRACTABLE attribute is set to CK_FALSE";
    case CKR_MECHANISM_INVALID: return "An invalid mechanism was specified to the cryptographic operation";
    case CKR_MECHANISM_PARAM_INVALID: return "Invalid parameters were supplied to the mechanism specified to the cryptographic operation";
    case CKR_OBJECT_HANDLE_INVALID: return "The specified object handle is not valid";
    case CKR_OPERATION_ACTIVE: return "There is already an active operation which prevents Cryptoki from activating the specified operation";
    case CKR_OPERATION_NOT_INITIALIZED: return "There is no active operation of an appropriate type in the specified session";
    // This text is used by error_text. error_code_or_text gives kWrongPin instead, so a change of
    // wording here does not reach callers that ask for the code.
    case CKR_PIN_INCORRECT: return util::page_texts::kDriverPinIncorrect;
    case CKR_PIN_INVALID: return util::page_texts::kDriverPinInvalid;
    case CKR_PIN_LEN_RANGE: return util::page_texts::kDriverPinLenRange;
    // Unlike the incorrect and the locked PIN, an expired one has no row in kReacted; callers get
    // this text with Kind::Other.
    case CKR_PIN_EXPIRED: return util::page_texts::kDriverPinExpired;
    case CKR_PIN_LOCKED: return util::page_texts::kDriverPinLocked;
    case CKR_SESSION_CLOSED: return "The session was closed during the execution of the function";
    case CKR_SESSION_COUNT: return "The attempt to open a session failed because the token has too many sessions open";
    case CKR_SESSION_HANDLE_INVALID: return "The specified session handle was invalid at the time that the function was invoked";
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED: return "The specified token does not support parallel sessions";
    case CKR_SESSION_READ_ONLY: return "The specified session was unable to accomplish the desired action because it is a read-only session";
    case CKR_SESSION_EXISTS: return "A session with the token is already open";
    case CKR_SESSION_READ_ONLY_EXISTS: return "A read-only session already exists, and so the SO cannot be logged in";
    case CKR_SESSION_READ_WRITE_SO_EXISTS: return "A read/write SO session already exists, and so a read-only session cannot be opened";
    case CKR_SIGNATURE_INVALID: return "The provided signature/MAC is invalid";
    case CKR_SIGNATURE_LEN_RANGE: return "The provided signature/MAC can be seen to be invalid solely on the basis of its length";
    case CKR_TEMPLATE_INCOMPLETE: return "The template specified for creating an object is incomplete";
    case CKR_TEMPLATE_INCONSISTENT: return "The template specified for creating an object has conflicting attributes";
    case CKR_TOKEN_NOT_PRESENT: return util::page_texts::kDriverTokenNotPresent;
    case CKR_TOKEN_NOT_RECOGNIZED: return util::page_texts::kDriverTokenNotRecognized;
    case CKR_TOKEN_WRITE_PROTECTED: return util::page_texts::kDriverWriteProtected;
    case CKR_UNWRAPPING_KEY_HANDLE_INVALID: return "The key handle specified to be used to unwrap another key is not valid";
    case CKR_UNWRAPPING_KEY_SIZE_RANGE: return "The size of the key specified to be used to unwrap another key is out of range";
    case CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT: return "The type of the key specified to unwrap another key is not consistent with the mechanism specified for unwrapping";
    // Having a text here does not by itself make a value an error; a caller that wants to accept
    // this one must test for it before converting.
    case CKR_USER_ALREADY_LOGGED_IN: return "The user is already logged in";
    case CKR_USER_NOT_LOGGED_IN: return "The desired action cannot be performed because the appropriate user is not logged in";
    case CKR_USER_PIN_NOT_INITIALIZED: return util::page_texts::kDriverUserPinNotInitialized;
    case CKR_USER_TYPE_INVALID: return "An invalid value was specified as a user type";
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN: return "Another user is already logged in";
    case CKR_USER_TOO_MANY_TYPES: return "Too many distinct users are logged in";
    case CKR_WRAPPED_KEY_INVALID: return "The provided wrapped key is not valid";
    case CKR_WRAPPED_KEY_LEN_RANGE: return "The provided wrapped key can be seen to be invalid solely on the basis of its length";
    case CKR_WRAPPING_KEY_HANDLE_INVALID: return "The key handle specified to be used to wrap another key is not valid";
    case CKR_WRAPPING_KEY_SIZE_RANGE: return "The size of the key specified to be used to wrap another key is out of range";
    case CKR_WRAPPING_KEY_TYPE_INCONSISTENT: return "The type of the key specified to wrap another key is not consistent with the mechanism specified for wrapping";
    case CKR_RANDOM_SEED_NOT_SUPPORTED: return "The token's random number generator does not accept seeding from an application";
    case CKR_RANDOM_NO_RNG: return "The specified token doesn't have a random number generator";
    case CKR_DOMAIN_PARAMS_INVALID: return "Invalid or unsupported domain parameters were supplied to the function";
    case CKR_CURVE_NOT_SUPPORTED: return "The specified curve is not supported by this token";
    case CKR_BUFFER_TOO_SMALL: return "The output of the function is too large to fit in the supplied buffer";
    case CKR_SAVED_STATE_INVALID: return "The supplied saved cryptographic operations state is invalid";
    case CKR_INFORMATION_SENSITIVE: return "The information requested could not be obtained because the token considers it sensitive";
    case CKR_STATE_UNSAVEABLE: return "The cryptographic operations state of the specified session cannot be saved";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "The Cryptoki library has not yet been initialized";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "The Cryptoki library has already been initialized";
    case CKR_MUTEX_BAD: return "The mutex object passed to a mutex-handling function is invalid";
    case CKR_MUTEX_NOT_LOCKED: return "The mutex passed to a mutex-unlocking function was not locked";
    case CKR_NEW_PIN_MODE: return "The supplied OTP was not accepted and the library requests a new OTP computed using a new PIN";
    case CKR_NEXT_OTP: return "The supplied OTP was correct but indicated a lack of synchronization in the token";
    case CKR_EXCEEDED_MAX_ITERATIONS: return "An iterative algorithm (for key pair generation, domain parameter generation etc.) failed because we have exceeded the maximum number of iterations";
    case CKR_FIPS_SELF_TEST_FAILED: return "A FIPS 140-2 power-up self-test or conditional self-test failed";
    case CKR_LIBRARY_LOAD_FAILED: return "The Cryptoki library could not load a dependent shared library";
    // Also without a row in kReacted, so a refused new PIN is not reported as a wrong one.
    case CKR_PIN_TOO_WEAK: return util::page_texts::kDriverPinTooWeak;
    case CKR_PUBLIC_KEY_INVALID: return "The public key fails a public key validation";
    case CKR_FUNCTION_REJECTED: return "The signature request is rejected by the user";
    // Leaves the switch so that values without a text of their own reach the numeric forms below.
    default: break;
    }
    // Either wording takes 23 characters up to and including "0x"; with 16 digits for a 64-bit
    // value and the closing zero that makes 40, so 64 is enough.
    char text[64];
    // Values from CKR_VENDOR_DEFINED (0x80000000) upwards belong to the driver's maker: 0x80000001
    // gives "Vendor defined error 0x80000001", while 0x7FFFFFFF gives "Unknown return value
    // 0x7FFFFFFF". Keeping the number lets it be looked up in the maker's own documents.
    if (rv >= CKR_VENDOR_DEFINED)
        std::snprintf(text, sizeof text, "Vendor defined error 0x%lX", static_cast<unsigned long>(rv));
    else
        std::snprintf(text, sizeof text, "Unknown return value 0x%lX", static_cast<unsigned long>(rv));
    return text;
}

namespace {

// The return values callers react to: the kind they read, and the short code
// that takes the place of the driver's text where a caller asks for one.
struct Reacted {
    CK_RV rv;
    util::Kind kind;
    const char* code;
};
// A new row changes both conversions at once: error_text starts to report the row's kind, and
// error_code_or_text also swaps the text for the row's code. Check the callers of both before
// adding one.
constexpr Reacted kReacted[] = {
    {CKR_PIN_INCORRECT, util::Kind::WrongPin, kWrongPin},
    {CKR_PIN_LOCKED, util::Kind::PinLocked, kPinLocked},
};

// The pointer leads into the constant table, so it stays valid and nobody has to free it. Null
// means that no row matches and the caller falls back to the general treatment.
const Reacted* reacted(const DriverError& error) {
    for (const auto& r : kReacted)
        if (error.is(r.rv)) return &r;
    return nullptr;
}

}  // namespace

// Everything without a row is Kind::Other, whether it is a rarer return value or a library that
// would not load.
util::Kind error_kind(const DriverError& error) {
    const Reacted* r = reacted(error);
    return r ? r->kind : util::Kind::Other;
}

// For "C_Login" with CKR_PIN_INCORRECT the result has Kind::WrongPin and reads kDriverCallFailed,
// then "Login: PKCS11 error: ", then the description. Callers can thus act on the kind without
// searching the text.
util::Error error_text(const DriverError& error) {
    switch (error.kind) {
    case DriverError::Kind::Pkcs11:
        return {error_kind(error),
                util::page_texts::kDriverCallFailed + error.function + ": PKCS11 error: " + rv_description(error.rv)};
    // This and the two cases below return text alone, leaving the kind to util::Error's own
    // conversion from a string.
    case DriverError::Kind::LibraryLoad: return util::page_texts::kDriverLoadFailed + error.detail + ")";
    case DriverError::Kind::MissingFunction: return "Calling a NULL function pointer";
    case DriverError::Kind::Other: return error.detail;
    }
    // Reached only if the kind holds a value outside the four cases; the detail is then the best
    // text at hand.
    return error.detail;
}

// For callers that compare against a fixed code: CKR_PIN_LOCKED gives exactly kPinLocked, without
// function name or description. An error without a row, such as CKR_DEVICE_ERROR, comes back just
// as error_text words it, so the result may be either a code or a sentence.
util::Error error_code_or_text(const DriverError& error) {
    if (const Reacted* r = reacted(error)) return {r->kind, r->code};
    return error_text(error);
}

}  // namespace pkcs11
