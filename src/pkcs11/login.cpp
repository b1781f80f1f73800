/*
 * Builds a login in a fixed order: locate the token, take its turn, open a session, call C_Login.
 * A step that fails yields a LoginFailure naming it, which the functions here turn into a
 * PinStatus or an error text. A TokenLogin holds the turn and the session together, and its
 * destructor gives them up in reverse order.
 */
#include "pkcs11/login.hpp"

#include <map>

namespace pkcs11 {
namespace {

// One mutex per token (driver path and slot), made on first use and kept:
// a process sees a handful of tokens.
std::timed_mutex& login_turn(const Module& module, CK_SLOT_ID slot) {
    static std::mutex registry_lock;
    static std::map<std::pair<std::string, CK_SLOT_ID>, std::unique_ptr<std::timed_mutex>> turns;
    // Guards only the map, not the wait for a turn. The returned reference stays valid after the
    // guard is gone, because entries are never erased and each mutex has its own heap allocation.
    std::lock_guard guard(registry_lock);
    auto& turn = turns[{module.path().string(), slot}];
    if (!turn) turn = std::make_unique<std::timed_mutex>();
    return *turn;
}

}  // namespace

PinStatus lookup_status(const LookupFailure& failure) {
    if (failure.kind == LookupFailure::Kind::LibraryNotFound) return PinStatus::library_not_found();
    return PinStatus::failure(failure.text);
}

PinStatus pin_status(const LoginFailure& failure) {
    if (failure.step == LoginFailure::Step::Locate) return lookup_status(failure.lookup);
    if (failure.step == LoginFailure::Step::Busy) return PinStatus::failure(kTokenBusy);
    return pin_status_from_error(failure.error);
}

// Only a failed C_Login reaches the last line and can become a short PIN code; a session that
// would not open keeps its full text.
util::Error failure_text(const LoginFailure& failure) {
    switch (failure.step) {
        case LoginFailure::Step::Locate: {
            const bool no_library = failure.lookup.kind == LookupFailure::Kind::LibraryNotFound;
            return {no_library ? util::Kind::NotFound : failure.lookup.text.kind(),
                    debug_text(lookup_status(failure.lookup))};
        }
        case LoginFailure::Step::Busy: return {util::Kind::TokenBusy, kTokenBusy};
        case LoginFailure::Step::OpenSession: return error_text(failure.error);
        case LoginFailure::Step::Login: break;
    }
    return error_code_or_text(failure.error);
}

std::expected<TokenLogin, LoginFailure> TokenLogin::open(const TokenInfo& token, CK_USER_TYPE user,
                                                         const util::SecureString& pin,
                                                         std::chrono::milliseconds turn_wait) {
    using Step = LoginFailure::Step;
    auto located = locate_token(token);
    if (!located) return std::unexpected(LoginFailure{Step::Locate, located.error(), {}, nullptr, 0});

    std::unique_lock turn(login_turn(*located->module, located->slot), turn_wait);
    if (!turn.owns_lock())
        return std::unexpected(LoginFailure{Step::Busy, {}, {}, located->module, located->slot});
    // From here on an early return runs the destructor, which closes the session if there is one
    // and then frees the turn.
    TokenLogin login(std::move(turn), located->slot);
    auto session = Session::open(located->module, located->slot, Session::Access::ReadWrite);
    if (!session)
        return std::unexpected(LoginFailure{Step::OpenSession, {}, session.error(), located->module, located->slot});
    login.session_ = std::make_unique<Session>(std::move(*session));

    // C_Login takes a non-const PIN pointer, so it gets a private copy and the caller's PIN is
    // left alone.
    util::SecureString copy(pin);
    auto status = login.session_->call(&CK_FUNCTION_LIST::C_Login, "C_Login", user, pin_pointer(copy),
                                       static_cast<CK_ULONG>(copy.size()));
    copy = util::SecureString();
    if (!status) return std::unexpected(LoginFailure{Step::Login, {}, status.error(), located->module, located->slot});
    // Set only after success, so a failed login is not followed by a C_Logout.
    login.logged_in_ = true;
    return login;
}

// A moved-from object still has logged_in_ true but a null session_, so the session test keeps it
// from logging out the login that moved on. Logout needs the open session and therefore comes
// before the reset; its result is dropped because a destructor has no caller to report to.
TokenLogin::~TokenLogin() {
    if (session_ && logged_in_) (void)session_->call(&CK_FUNCTION_LIST::C_Logout, "C_Logout");
    session_.reset();
}

}  // namespace pkcs11
