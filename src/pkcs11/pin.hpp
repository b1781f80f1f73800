#pragma once
// PIN operations: change, unblock with the PUK, change the security officer's
// PIN, and the checks made before a signature is approved.
#include <string>

#include "pkcs11/errors.hpp"
#include "pkcs11/pin_status.hpp"
#include "pkcs11/types.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace pkcs11 {

PinStatus change_pin(const TokenInfo& token, const util::SecureString& old_pin, const util::SecureString& new_pin);
PinStatus unblock_pin(const TokenInfo& token, const util::SecureString& puk, const util::SecureString& new_pin);
PinStatus change_so_pin(const TokenInfo& token, const util::SecureString& old_so_pin,
                        const util::SecureString& new_so_pin);

// Logs in and out again: nothing, or "wrong_pin", "pin_locked" or the driver's text.
util::Status verify_pin(const TokenInfo& token, const util::SecureString& pin);
// Like verify_pin, but a refused PIN is told apart by the token's counter flags:
// "pin_locked", "wrong_pin_final_try", "wrong_pin_count_low" or "wrong_pin".
util::Status check_pin(const TokenInfo& token, const util::SecureString& pin);

}  // namespace pkcs11
