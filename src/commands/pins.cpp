/*
 * Runs each PIN operation through its pkcs11 function and turns the returned status into JSON,
 * taking the token and both secrets by value so that a job has its own until it ends.
 */
#include "commands/pins.hpp"

#include "pkcs11/pin.hpp"
#include "pkcs11/pin_status.hpp"

namespace commands {

nlohmann::json pin_thread_error() { return {{"error", "thread error"}}; }

nlohmann::json change_pin_blocking(pkcs11::TokenInfo token, util::SecureString old_pin, util::SecureString new_pin) {
    return pkcs11::to_json(pkcs11::change_pin(token, old_pin, new_pin));
}

nlohmann::json change_so_pin_blocking(pkcs11::TokenInfo token, util::SecureString old_so_pin,
                                      util::SecureString new_so_pin) {
    return pkcs11::to_json(pkcs11::change_so_pin(token, old_so_pin, new_so_pin));
}

nlohmann::json unblock_pin_blocking(pkcs11::TokenInfo token, util::SecureString puk, util::SecureString new_pin) {
    return pkcs11::to_json(pkcs11::unblock_pin(token, puk, new_pin));
}

}  // namespace commands
