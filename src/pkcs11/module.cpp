#include "pkcs11/module.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "pkcs11/discovery.hpp"
#include "pkcs11/text.hpp"

namespace pkcs11 {

namespace {

// Process-wide map of loaded drivers. Its lock is held for a whole load,
// driver calls included, so first loads are serialised.
struct Modules {
    std::mutex lock;
    std::map<std::filesystem::path, ModulePtr> by_path;
};

Modules& modules() {
    static Modules MODULES;
    return MODULES;
}

util::Result<ModulePtr> open_module(const std::filesystem::path& path) {
    ::dlerror();
    void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* message = ::dlerror();
        // The loader's message quotes the path, which need not be UTF-8.
        return util::fail(error_text(DriverError::library_load(utf8_lossy(message ? message : "unknown error"))));
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    if (get_function_list == nullptr) {
        ::dlclose(library);
        return util::fail(path_text(path) + ": not a valid PKCS#11 module");
    }
    CK_FUNCTION_LIST* functions = nullptr;
    CK_RV rv = get_function_list(&functions);
    if (rv != CKR_OK) {
        ::dlclose(library);
        return util::fail(error_text(DriverError::pkcs11("GetFunctionList", rv)));
    }
    if (functions == nullptr) {
        ::dlclose(library);
        return util::fail(path_text(path) + ": not a valid PKCS#11 module");
    }
    return std::make_shared<const Module>(path, library, functions);
}

// C_Initialize with OS locking and no mutex callbacks. "Already initialised"
// means another user of the library in this process got there first, which
// is fine. Any other failure leaves the driver unusable; it is not cached,
// and its library reference is kept open in case the driver started threads.
DriverStatus initialize(const Module& module) {
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    auto status = module.call(&CK_FUNCTION_LIST::C_Initialize, "C_Initialize", &args);
    if (!status && status.error().is(CKR_CRYPTOKI_ALREADY_INITIALIZED)) return {};
    return status;
}

}  // namespace

DriverResult<std::vector<CK_SLOT_ID>> Module::slots_with_token() const {
    // The list can grow between sizing and filling when a token is inserted;
    // a few retries cover that without trusting a driver that never settles.
    for (int attempt = 0;; ++attempt) {
        CK_ULONG count = 0;
        if (auto s = call(&CK_FUNCTION_LIST::C_GetSlotList, "C_GetSlotList", CK_TRUE, nullptr, &count); !s)
            return std::unexpected(s.error());
        std::vector<CK_SLOT_ID> slots(count);
        if (count == 0) return slots;
        auto s = call(&CK_FUNCTION_LIST::C_GetSlotList, "C_GetSlotList", CK_TRUE, slots.data(), &count);
        if (!s && s.error().is(CKR_BUFFER_TOO_SMALL) && attempt < 3) continue;
        if (!s) return std::unexpected(s.error());
        slots.resize(count);
        return slots;
    }
}

DriverResult<CK_TOKEN_INFO> Module::token_info(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO info{};
    if (auto s = call(&CK_FUNCTION_LIST::C_GetTokenInfo, "C_GetTokenInfo", slot, &info); !s)
        return std::unexpected(s.error());
    return info;
}

util::Result<ModulePtr> load_module(const std::filesystem::path& path) {
    Modules& m = modules();
    std::lock_guard guard(m.lock);
    if (auto it = m.by_path.find(path); it != m.by_path.end()) return it->second;

    auto module = open_module(path);
    if (!module) return module;
    if (auto status = initialize(**module); !status) return util::fail(error_text(status.error()));
    m.by_path.emplace(path, *module);
    return module;
}

util::Result<ModulePtr> load_token_driver(const std::string& driver_path) {
    auto listed = listed_driver(driver_path);
    if (!listed)
        return util::fail(error_text(
            DriverError::library_load(utf8_lossy(driver_path) + ": not one of this installation's drivers")));
    return load_module(*listed);
}

}  // namespace pkcs11
