#pragma once
// A logged-in session on a located token, for the operations that need the
// PIN (PIN changes and checks, signing, key generation, certificate writing,
// key clean-up).
//
// PKCS#11 keeps one login state per application and token, shared by all of
// its sessions: two of our operations logging in to one token at once would
// see "user already logged in" (even with a wrong PIN) or lose the login when
// the other one ends. So the logged-in operations on a token run one at a
// time, and each ends its login with C_Logout before it lets the next one in.
// Waiting for that turn is bounded like the token lock, so a driver that hangs
// inside one login makes the later ones on that token fail "token_busy"
// instead of waiting for ever; other tokens are not held up at all.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

#include "pkcs11/errors.hpp"
#include "pkcs11/pin_status.hpp"
#include "pkcs11/session.hpp"
#include "pkcs11/token.hpp"
#include "util/secure_buffer.hpp"

namespace pkcs11 {

// A PIN as the driver is handed it. Never a null pointer: PKCS#11 reads that
// as "enter the PIN on the reader's pad", so an empty PIN is a pointer to
// nothing with length 0, and the driver answers for it as for any wrong PIN.
inline CK_UTF8CHAR_PTR pin_pointer(util::SecureString& pin) {
    static CK_UTF8CHAR nothing = 0;
    return pin.size() == 0 ? &nothing : pin.data();
}

// Which step of locate / open / login failed, with the cause.
struct LoginFailure {
    enum class Step { Locate, Busy, OpenSession, Login };
    Step step = Step::Locate;
    LookupFailure lookup;  // Step::Locate
    DriverError error;     // the other steps
    ModulePtr module;      // the located token, for the other steps
    CK_SLOT_ID slot = 0;
};

// How long a login waits for the token's other logged-in operation to end.
inline constexpr std::chrono::milliseconds kLoginTurnWait{20'000};

PinStatus lookup_status(const LookupFailure& failure);
// The PIN operations' outcome for a failed step.
PinStatus pin_status(const LoginFailure& failure);
// The text the other token operations answer: the lookup status's debug text,
// "token_busy", the session error's text, or "wrong_pin" / "pin_locked" / the
// login error's text.
util::Error failure_text(const LoginFailure& failure);

class TokenLogin {
public:
    // Locates the token, waits up to `turn_wait` for its other logged-in
    // operation to end (Step::Busy when it does not), opens a read-write
    // session and logs in. The PIN is copied into a buffer that is wiped as
    // soon as C_Login returns.
    static std::expected<TokenLogin, LoginFailure> open(const TokenInfo& token, CK_USER_TYPE user,
                                                        const util::SecureString& pin,
                                                        std::chrono::milliseconds turn_wait = kLoginTurnWait);

    TokenLogin(TokenLogin&&) noexcept = default;
    TokenLogin& operator=(TokenLogin&&) = delete;
    ~TokenLogin();  // C_Logout, C_CloseSession, then the next operation may log in

    const Session& session() const { return *session_; }
    CK_SLOT_ID slot() const { return slot_; }
    const Module& module() const { return session_->module(); }

private:
    TokenLogin(std::unique_lock<std::timed_mutex> turn, CK_SLOT_ID slot) : turn_(std::move(turn)), slot_(slot) {}

    std::unique_lock<std::timed_mutex> turn_;  // declared first: released last
    CK_SLOT_ID slot_;
    std::unique_ptr<Session> session_;
    bool logged_in_ = false;
};

}  // namespace pkcs11
