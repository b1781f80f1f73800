#pragma once
// PKCS#11 driver modules: each driver library is opened and initialised once
// per path and kept, with its function list, until the process ends (no
// C_Finalize, no unloading).
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/errors.hpp"
#include "util/result.hpp"

namespace pkcs11 {

class Module {
public:
    Module(std::filesystem::path path, void* library, CK_FUNCTION_LIST* functions)
        : path_(std::move(path)), library_(library), functions_(functions) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const CK_FUNCTION_LIST& functions() const { return *functions_; }

    // Calls one entry of the function list, e.g.
    //   module.call(&CK_FUNCTION_LIST::C_Logout, "C_Logout", session);
    // A missing entry and a return value other than CKR_OK become DriverErrors
    // naming the function.
    template <class Fn, class... Args>
    DriverStatus call(Fn CK_FUNCTION_LIST::*entry, std::string_view name, Args&&... args) const {
        Fn fn = functions_->*entry;
        if (fn == nullptr) return std::unexpected(DriverError::missing_function());
        CK_RV rv = fn(std::forward<Args>(args)...);
        if (rv != CKR_OK) return std::unexpected(DriverError::pkcs11(name, rv));
        return {};
    }

    // Slot IDs of the slots holding a token (C_GetSlotList with tokenPresent).
    DriverResult<std::vector<CK_SLOT_ID>> slots_with_token() const;
    DriverResult<CK_TOKEN_INFO> token_info(CK_SLOT_ID slot) const;

private:
    std::filesystem::path path_;
    void* library_;  // dlopen handle, never closed
    CK_FUNCTION_LIST* functions_;
};

using ModulePtr = std::shared_ptr<const Module>;

// The module for a driver path (compared as given, not canonicalised): from
// the process-wide cache, or opened (lazy binding, local symbols), bound
// through C_GetFunctionList and initialised with OS locking. A failed load
// is not cached, so the next call tries again.
util::Result<ModulePtr> load_module(const std::filesystem::path& path);

// The driver of a token record: loaded only when `driver_path` is exactly a
// listed driver (listed_driver), from the listed path; any other path fails
// as a driver that cannot be loaded. Every operation on a token record loads
// its driver here.
util::Result<ModulePtr> load_token_driver(const std::string& driver_path);

}  // namespace pkcs11
