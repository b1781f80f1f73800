#pragma once
// A PKCS#11 session that is closed when the guard goes out of scope: every
// token operation opens its own and no session outlives the call.
#include <p11-kit/pkcs11.h>

#include "pkcs11/errors.hpp"
#include "pkcs11/module.hpp"

namespace pkcs11 {

class Session {
public:
    enum class Access { ReadOnly, ReadWrite };

    // C_OpenSession on the slot (serial session, read-write when asked).
    static DriverResult<Session> open(ModulePtr module, CK_SLOT_ID slot, Access access = Access::ReadOnly);

    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();  // C_CloseSession; its result is ignored

    CK_SESSION_HANDLE handle() const { return handle_; }
    const Module& module() const { return *module_; }

    // Calls an entry of the function list with this session as its first
    // argument, e.g. session.call(&CK_FUNCTION_LIST::C_Logout, "C_Logout").
    template <class Fn, class... Args>
    DriverStatus call(Fn CK_FUNCTION_LIST::*entry, std::string_view name, Args&&... args) const {
        return module_->call(entry, name, handle_, std::forward<Args>(args)...);
    }

private:
    Session(ModulePtr module, CK_SESSION_HANDLE handle) : module_(std::move(module)), handle_(handle) {}
    void close();

    ModulePtr module_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

}  // namespace pkcs11
