/*
 * Changes, unblocks and checks token PINs. The changing functions hand a role, a login PIN and a
 * choice of call to one helper, which logs in, makes the call on that login's session and turns
 * the outcome into a PinStatus. The two checks just try a user login and report why it failed. No
 * login is kept between calls.
 */
#include "pkcs11/pin.hpp"

#include "pkcs11/login.hpp"

namespace pkcs11 {

namespace {

// Logs in as `user` with `login_pin`, then makes C_SetPIN or C_InitPIN.
enum class Change { SetPin, InitPin };

PinStatus change(const TokenInfo& token, CK_USER_TYPE user, const util::SecureString& login_pin, Change call,
                 const util::SecureString& new_pin) {
    auto login = TokenLogin::open(token, user, login_pin);
    if (!login) return pin_status(login.error());
    // C_SetPIN and C_InitPIN take non-const pointers while the PINs arrive as const, so the calls
    // work on local copies.
    util::SecureString old_copy(login_pin), new_copy(new_pin);
    DriverStatus status =
        call == Change::SetPin
            ? login->session().call(&CK_FUNCTION_LIST::C_SetPIN, "C_SetPIN", pin_pointer(old_copy),
                                    static_cast<CK_ULONG>(old_copy.size()), pin_pointer(new_copy),
                                    static_cast<CK_ULONG>(new_copy.size()))
            : login->session().call(&CK_FUNCTION_LIST::C_InitPIN, "C_InitPIN", pin_pointer(new_copy),
                                    static_cast<CK_ULONG>(new_copy.size()));
    if (!status) return pin_status_from_error(status.error());
    return PinStatus::success();
}

}  // namespace

PinStatus change_pin(const TokenInfo& token, const util::SecureString& old_pin, const util::SecureString& new_pin) {
    return change(token, CKU_USER, old_pin, Change::SetPin, new_pin);
}

// C_InitPIN needs the security officer logged in, so the PUK is spent on the CKU_SO login and the
// call itself takes the new PIN alone.
PinStatus unblock_pin(const TokenInfo& token, const util::SecureString& puk, const util::SecureString& new_pin) {
    return change(token, CKU_SO, puk, Change::InitPin, new_pin);
}

PinStatus change_so_pin(const TokenInfo& token, const util::SecureString& old_so_pin,
                        const util::SecureString& new_so_pin) {
    return change(token, CKU_SO, old_so_pin, Change::SetPin, new_so_pin);
}

util::Status verify_pin(const TokenInfo& token, const util::SecureString& pin) {
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (!login) return util::fail(failure_text(login.error()));
    return {};
}

util::Status check_pin(const TokenInfo& token, const util::SecureString& pin) {
    auto login = TokenLogin::open(token, CKU_USER, pin);
    if (login) return {};
    const auto& failure = login.error();
    // Only a wrong PIN at the login step gets the finer answer below; other failures return their
    // own text.
    if (failure.step != LoginFailure::Step::Login || error_kind(failure.error) != util::Kind::WrongPin)
        return util::fail(failure_text(failure));
    // The session is closed by now; the token's flags tell how many tries remain.
    auto info = failure.module->token_info(failure.slot);
    using util::Kind;
    if (!info || !token_texts(*info)) return util::fail(Kind::WrongPin, kWrongPin);
    // Flags can be set together, so the gravest is tested first: COUNT_LOW with FINAL_TRY gives
    // the final-try text.
    if (info->flags & CKF_USER_PIN_LOCKED) return util::fail(Kind::PinLocked, kPinLocked);
    if (info->flags & CKF_USER_PIN_FINAL_TRY) return util::fail(Kind::WrongPin, kWrongPinFinalTry);
    if (info->flags & CKF_USER_PIN_COUNT_LOW) return util::fail(Kind::WrongPin, kWrongPinCountLow);
    return util::fail(Kind::WrongPin, kWrongPin);
}

}  // namespace pkcs11
