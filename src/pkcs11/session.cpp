/*
 * Opens a session on a slot and ties its closing to the life of one movable object. Exactly one
 * object owns a handle at a time: a move takes it over and leaves CK_INVALID_HANDLE behind, which
 * close() skips.
 */
#include "pkcs11/session.hpp"

namespace pkcs11 {

DriverResult<Session> Session::open(ModulePtr module, CK_SLOT_ID slot, Access access) {
    CK_FLAGS flags = CKF_SERIAL_SESSION | (access == Access::ReadWrite ? CKF_RW_SESSION : 0);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    auto status = module->call(&CK_FUNCTION_LIST::C_OpenSession, "C_OpenSession", slot, flags, nullptr, nullptr, &handle);
    if (!status) return std::unexpected(status.error());
    return Session(std::move(module), handle);
}

Session::Session(Session&& other) noexcept : module_(std::move(other.module_)), handle_(other.handle_) {
    other.handle_ = CK_INVALID_HANDLE;
}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The old session must be closed before module_ is replaced, because closing goes through
        // the module that opened it.
        close();
        module_ = std::move(other.module_);
        handle_ = other.handle_;
        other.handle_ = CK_INVALID_HANDLE;
    }
    return *this;
}

Session::~Session() { close(); }

void Session::close() {
    if (module_ && handle_ != CK_INVALID_HANDLE) (void)module_->call(&CK_FUNCTION_LIST::C_CloseSession, "C_CloseSession", handle_);
    // Cleared whatever the driver answered, so a second close() does nothing.
    handle_ = CK_INVALID_HANDLE;
}

}  // namespace pkcs11
