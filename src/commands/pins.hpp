#pragma once
// The PIN commands' jobs: every outcome of the token, a wrong or locked PIN
// included, is an answer (a PinStatus), never an error.
#include <nlohmann/json.hpp>

#include "pkcs11/types.hpp"
#include "util/secure_buffer.hpp"

namespace commands {

// What a PIN command answers when its job ends without a result.
nlohmann::json pin_thread_error();

nlohmann::json change_pin_blocking(pkcs11::TokenInfo token, util::SecureString old_pin, util::SecureString new_pin);
nlohmann::json change_so_pin_blocking(pkcs11::TokenInfo token, util::SecureString old_so_pin,
                                      util::SecureString new_so_pin);
nlohmann::json unblock_pin_blocking(pkcs11::TokenInfo token, util::SecureString puk, util::SecureString new_pin);

}  // namespace commands
