// A scriptable PKCS#11 driver for the tests: it shows what a real token
// cannot be made to do on demand (hanging or slow calls, failing calls, PIN
// counter flags, malformed records).
//
// Behaviour comes from a control file read afresh on every call, so a test
// can change it while the driver is loaded. The file is "<this library's
// path>.conf" (copy the library under several names to get several drivers),
// or the path in FAKE_PKCS11_CONF when set. One "key = value" per line, "#"
// starts a comment:
//
//   tokens = 2                      slots holding a token (default 1)
//   token.0.label = Alpha           texts of token 0 (defaults: "Fake token 0",
//   token.0.manufacturer = ...      "KavrelKey tests", "Fake", "FAKE0000")
//   token.0.model = ... / token.0.serial = ...
//   token.0.label_hex = 41ff20      raw label bytes (padded with blanks)
//   token.0.flags = 0x70000         flags OR'ed into the token's flags
//   token.0.utc_time = 2026X2...    sets CKF_CLOCK_ON_TOKEN and the time field
//   token.0.slot_id = 7             PKCS#11 slot ID (default 100 + index)
//   token.0.pin = 1234              user PIN that C_Login accepts
//   rv.GetTokenInfo.1 = 0x30        return value of a call for slot/token 1 only
//
// Switches for every function (name without "C_"), applied on entry in this
// order: calls are appended to the log, then
//   delay_ms.GetSlotList = 2100     sleep first
//   hang.GetSlotList = /tmp/release block until that file exists (at most 5 min)
//   rv.GetSlotList = 0x30           return this value instead of working
//   calls = /tmp/calls.log          one line per call: the function name
//   null.Login = 1                  leave the entry out of the function list
//
// New functions: implement them with `enter("Name")` first, add them to
// `make_function_list`.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Settings = std::map<std::string, std::string>;

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string conf_path() {
    if (const char* env = std::getenv("FAKE_PKCS11_CONF"); env && *env) return env;
    Dl_info info{};
    static int anchor;
    if (::dladdr(&anchor, &info) && info.dli_fname) return std::string(info.dli_fname) + ".conf";
    return {};
}

Settings load() {
    Settings s;
    std::ifstream in(conf_path());
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        s[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return s;
}

std::string get(const Settings& s, const std::string& key, const std::string& fallback = {}) {
    auto it = s.find(key);
    return it == s.end() ? fallback : it->second;
}

unsigned long number(const Settings& s, const std::string& key, unsigned long fallback) {
    auto it = s.find(key);
    return it == s.end() ? fallback : std::strtoul(it->second.c_str(), nullptr, 0);
}

// Runs the common switches of a function; CKR_OK means "go on and work".
CK_RV enter(const Settings& s, const std::string& name) {
    if (auto log = get(s, "calls"); !log.empty()) {
        std::ofstream(log, std::ios::app) << name << '\n';
    }
    if (auto ms = number(s, "delay_ms." + name, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (auto release = get(s, "hang." + name); !release.empty()) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return number(s, "rv." + name, CKR_OK);
}

std::atomic<bool> initialized{false};
std::atomic<CK_SESSION_HANDLE> next_session{1};

unsigned long token_count(const Settings& s) { return number(s, "tokens", 1); }

CK_SLOT_ID slot_of(const Settings& s, unsigned long index) {
    return number(s, "token." + std::to_string(index) + ".slot_id", 100 + index);
}

// Index of the token in a slot, or -1.
long index_of(const Settings& s, CK_SLOT_ID slot) {
    for (unsigned long i = 0; i < token_count(s); ++i)
        if (slot_of(s, i) == slot) return static_cast<long>(i);
    return -1;
}

void pad(unsigned char* field, std::size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

CK_RV fake_Initialize(void*) {
    Settings s = load();
    if (CK_RV rv = enter(s, "Initialize")) return rv;
    if (initialized.exchange(true)) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    return CKR_OK;
}

CK_RV fake_Finalize(void*) {
    Settings s = load();
    if (CK_RV rv = enter(s, "Finalize")) return rv;
    initialized = false;
    return CKR_OK;
}

CK_RV fake_GetInfo(CK_INFO* info) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GetInfo")) return rv;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    pad(info->manufacturerID, sizeof info->manufacturerID, "KavrelKey tests");
    pad(info->libraryDescription, sizeof info->libraryDescription, "Fake PKCS#11 driver");
    return CKR_OK;
}

CK_RV fake_GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GetSlotList")) return rv;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    unsigned long n = token_count(s);
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (unsigned long i = 0; i < n; ++i) list[i] = slot_of(s, i);
    *count = n;
    return CKR_OK;
}

CK_RV fake_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GetSlotInfo")) return rv;
    if (index_of(s, slot) < 0) return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    pad(info->slotDescription, sizeof info->slotDescription, "Fake reader");
    pad(info->manufacturerID, sizeof info->manufacturerID, "KavrelKey tests");
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
    return CKR_OK;
}

CK_RV fake_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GetTokenInfo")) return rv;
    long i = index_of(s, slot);
    if (i < 0) return CKR_SLOT_ID_INVALID;
    std::string key = "token." + std::to_string(i) + ".";
    if (CK_RV rv = number(s, "rv.GetTokenInfo." + std::to_string(i), CKR_OK)) return rv;
    std::memset(info, 0, sizeof *info);
    std::string label = get(s, key + "label", "Fake token " + std::to_string(i));
    if (auto hex = get(s, key + "label_hex"); !hex.empty()) label = from_hex(hex);
    pad(info->label, sizeof info->label, label);
    pad(info->manufacturerID, sizeof info->manufacturerID, get(s, key + "manufacturer", "KavrelKey tests"));
    pad(info->model, sizeof info->model, get(s, key + "model", "Fake"));
    pad(info->serialNumber, sizeof info->serialNumber, get(s, key + "serial", "FAKE000" + std::to_string(i)));
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                  number(s, key + "flags", 0);
    if (auto utc = get(s, key + "utc_time"); !utc.empty()) {
        info->flags |= CKF_CLOCK_ON_TOKEN;
        pad(info->utcTime, sizeof info->utcTime, utc);
    }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxPinLen = 16;
    info->ulMinPinLen = 4;
    return CKR_OK;
}

CK_RV fake_OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    Settings s = load();
    if (CK_RV rv = enter(s, "OpenSession")) return rv;
    if (index_of(s, slot) < 0) return CKR_SLOT_ID_INVALID;
    // The slot index rides in the high bits so later calls know their token.
    *session = (static_cast<CK_SESSION_HANDLE>(index_of(s, slot)) << 24) | next_session++;
    return CKR_OK;
}

void end_operation(CK_SESSION_HANDLE session);

CK_RV fake_CloseSession(CK_SESSION_HANDLE session) {
    Settings s = load();
    end_operation(session);
    return enter(s, "CloseSession");
}

CK_RV fake_CloseAllSessions(CK_SLOT_ID) {
    Settings s = load();
    return enter(s, "CloseAllSessions");
}

CK_RV fake_Login(CK_SESSION_HANDLE session, CK_USER_TYPE, unsigned char* pin, CK_ULONG pin_len) {
    Settings s = load();
    if (CK_RV rv = enter(s, "Login")) return rv;
    std::string key = "token." + std::to_string(session >> 24) + ".pin";
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;  // a PIN pad entry, which the fake has not got
    std::string expected = get(s, key, "1234");
    if (std::string(reinterpret_cast<char*>(pin), pin_len) != expected) return CKR_PIN_INCORRECT;
    return CKR_OK;
}

// Records the call only; the PIN the fake accepts comes from its settings.
CK_RV fake_SetPIN(CK_SESSION_HANDLE, unsigned char*, CK_ULONG, unsigned char*, CK_ULONG) {
    Settings s = load();
    return enter(s, "SetPIN");
}

CK_RV fake_InitPIN(CK_SESSION_HANDLE, unsigned char*, CK_ULONG) {
    Settings s = load();
    return enter(s, "InitPIN");
}

CK_RV fake_Logout(CK_SESSION_HANDLE) {
    Settings s = load();
    return enter(s, "Logout");
}

CK_FUNCTION_LIST function_list;

template <class Set>
void add_object_functions(const Settings& s, const Set& set);

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list);

namespace {

void make_function_list(const Settings& s) {
    std::memset(&function_list, 0, sizeof function_list);
    function_list.version = {2, 40};
    auto set = [&](const char* name, auto& entry, auto fn) {
        if (get(s, std::string("null.") + name).empty()) entry = fn;
    };
    set("GetFunctionList", function_list.C_GetFunctionList, &C_GetFunctionList);
    set("Initialize", function_list.C_Initialize, &fake_Initialize);
    set("Finalize", function_list.C_Finalize, &fake_Finalize);
    set("GetInfo", function_list.C_GetInfo, &fake_GetInfo);
    set("GetSlotList", function_list.C_GetSlotList, &fake_GetSlotList);
    set("GetSlotInfo", function_list.C_GetSlotInfo, &fake_GetSlotInfo);
    set("GetTokenInfo", function_list.C_GetTokenInfo, &fake_GetTokenInfo);
    set("OpenSession", function_list.C_OpenSession, &fake_OpenSession);
    set("CloseSession", function_list.C_CloseSession, &fake_CloseSession);
    set("CloseAllSessions", function_list.C_CloseAllSessions, &fake_CloseAllSessions);
    set("Login", function_list.C_Login, &fake_Login);
    set("Logout", function_list.C_Logout, &fake_Logout);
    set("SetPIN", function_list.C_SetPIN, &fake_SetPIN);
    set("InitPIN", function_list.C_InitPIN, &fake_InitPIN);
    add_object_functions(s, set);
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GetFunctionList")) return rv;
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    make_function_list(s);
    *list = &function_list;
    return CKR_OK;
}

// --- Objects, key pairs and signing ---------------------------------------
// Objects live in memory while the driver is loaded, shared by all tokens.
// Besides the common switches (rv.CreateObject, rv.DestroyObject,
// rv.FindObjectsInit, rv.GetAttributeValue, rv.GenerateKeyPair, rv.SignInit,
// rv.Sign, ...):
//   reject_attr.CreateObject = 0x3   refuse templates holding that attribute type
//   absent_attr = 0x120              that attribute type is invalid for every object
//   find.ignore = 0x102              searches ignore that attribute of their template
//   rv.SignInit.mech.0x1 = 0x68      a return value for one mechanism only
//                                    (rv.SignInit.mech.*, rv.Sign.mech.*)
//   sign_key = /tmp/key.pem          sign for real with that RSA key
// Generated public keys get a 256-byte modulus of 0xC3 bytes; without a
// sign_key, signatures are 256 bytes of 0x5A.

namespace {

using Attributes = std::map<CK_ATTRIBUTE_TYPE, std::string>;

std::mutex objects_mutex;
std::map<CK_OBJECT_HANDLE, Attributes> objects;
CK_OBJECT_HANDLE next_object = 1;
std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> searches;

Attributes from_template(const CK_ATTRIBUTE* t, CK_ULONG n) {
    Attributes a;
    for (CK_ULONG i = 0; i < n; ++i) a[t[i].type].assign(static_cast<const char*>(t[i].pValue), t[i].ulValueLen);
    return a;
}

std::string ulong_bytes(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

CK_OBJECT_HANDLE store(Attributes a) {
    std::lock_guard lock(objects_mutex);
    objects[next_object] = std::move(a);
    return next_object++;
}

CK_RV fake_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
    Settings s = load();
    if (CK_RV rv = enter(s, "CreateObject")) return rv;
    Attributes a = from_template(t, n);
    if (auto reject = get(s, "reject_attr.CreateObject"); !reject.empty() && a.count(std::strtoul(reject.c_str(), nullptr, 0)))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    *out = store(std::move(a));
    return CKR_OK;
}

CK_RV fake_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h) {
    Settings s = load();
    if (CK_RV rv = enter(s, "DestroyObject")) return rv;
    std::lock_guard lock(objects_mutex);
    return objects.erase(h) ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV fake_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* t, CK_ULONG n) {
    Settings s = load();
    if (CK_RV rv = enter(s, "FindObjectsInit")) return rv;
    Attributes query = from_template(t, n);
    if (auto ignore = get(s, "find.ignore"); !ignore.empty()) query.erase(std::strtoul(ignore.c_str(), nullptr, 0));
    std::lock_guard lock(objects_mutex);
    auto& found = searches[session];
    found.clear();
    for (const auto& [handle, a] : objects) {
        bool match = true;
        for (const auto& [type, value] : query) match = match && a.count(type) && a.at(type) == value;
        if (match) found.push_back(handle);
    }
    return CKR_OK;
}

CK_RV fake_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
    Settings s = load();
    if (CK_RV rv = enter(s, "FindObjects")) return rv;
    std::lock_guard lock(objects_mutex);
    auto& found = searches[session];
    *count = 0;
    while (*count < max && !found.empty()) {
        out[(*count)++] = found.front();
        found.erase(found.begin());
    }
    return CKR_OK;
}

CK_RV fake_FindObjectsFinal(CK_SESSION_HANDLE session) {
    Settings s = load();
    if (CK_RV rv = enter(s, "FindObjectsFinal")) return rv;
    std::lock_guard lock(objects_mutex);
    searches.erase(session);
    return CKR_OK;
}

CK_RV fake_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GetAttributeValue")) return rv;
    unsigned long absent = number(s, "absent_attr", ~0UL);
    std::lock_guard lock(objects_mutex);
    auto it = objects.find(h);
    if (it == objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
        auto value = it->second.find(t[i].type);
        if (value == it->second.end() || t[i].type == absent) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (t[i].pValue == nullptr) {
            t[i].ulValueLen = value->second.size();
        } else if (t[i].ulValueLen < value->second.size()) {
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(t[i].pValue, value->second.data(), value->second.size());
            t[i].ulValueLen = value->second.size();
        }
    }
    return result;
}

CK_RV fake_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE* pub, CK_ULONG npub, CK_ATTRIBUTE* priv,
                           CK_ULONG npriv, CK_OBJECT_HANDLE* hpub, CK_OBJECT_HANDLE* hpriv) {
    Settings s = load();
    if (CK_RV rv = enter(s, "GenerateKeyPair")) return rv;
    Attributes p = from_template(pub, npub);
    p[CKA_CLASS] = ulong_bytes(CKO_PUBLIC_KEY);
    p[CKA_MODULUS] = std::string(256, '\xC3');
    Attributes k = from_template(priv, npriv);
    k[CKA_CLASS] = ulong_bytes(CKO_PRIVATE_KEY);
    *hpub = store(std::move(p));
    *hpriv = store(std::move(k));
    return CKR_OK;
}

// One signing operation per session, as PKCS#11 has it: started by
// C_SignInit, ended by a completed or failed C_Sign / C_SignFinal or a failed
// C_SignUpdate.
struct Operation {
    CK_MECHANISM_TYPE mechanism;
    std::string data;
};
std::map<CK_SESSION_HANDLE, Operation> operations;

void end_operation(CK_SESSION_HANDLE session) {
    std::lock_guard lock(objects_mutex);
    operations.erase(session);
}

std::string mechanism_text(CK_MECHANISM_TYPE m) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(m));
    return text;
}

// "rv.<Function>.mech.<mechanism>": a return value for one mechanism only.
CK_RV mechanism_rv(const Settings& s, const std::string& function, CK_MECHANISM_TYPE m) {
    return number(s, "rv." + function + ".mech." + mechanism_text(m), CKR_OK);
}

// The signature: with the key file of `sign_key` when set (CKM_RSA_PKCS pads
// the data as it is, CKM_SHA256_RSA_PKCS hashes it first), else 256 bytes of 0x5A.
std::string signature_of(const Settings& s, const Operation& op) {
    auto key_file = get(s, "sign_key");
    if (key_file.empty()) return std::string(256, '\x5A');
    std::string out;
    FILE* f = std::fopen(key_file.c_str(), "rb");
    if (f == nullptr) return out;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    std::string input = op.data;
    if (op.mechanism == CKM_SHA256_RSA_PKCS) {
        static const char kPrefix[] = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20";
        unsigned char md[32];
        SHA256(reinterpret_cast<const unsigned char*>(op.data.data()), op.data.size(), md);
        input = std::string(kPrefix, sizeof kPrefix - 1) + std::string(reinterpret_cast<char*>(md), 32);
    }
    std::size_t length = 0;
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
        out.resize(length);
        if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
            out.clear();
        out.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

CK_RV fake_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE) {
    Settings s = load();
    if (CK_RV rv = enter(s, "SignInit")) return rv;
    if (CK_RV rv = mechanism_rv(s, "SignInit", mechanism->mechanism)) return rv;
    std::lock_guard lock(objects_mutex);
    if (operations.count(session)) return CKR_OPERATION_ACTIVE;
    operations[session] = {mechanism->mechanism, {}};
    return CKR_OK;
}

// Hands out the signature of a finished operation (a null buffer asks for the length only).
CK_RV finish(const Settings& s, CK_SESSION_HANDLE session, unsigned char* sig, CK_ULONG* len) {
    auto& op = operations.at(session);
    std::string signature = signature_of(s, op);
    if (sig == nullptr) {
        *len = signature.size();
        return CKR_OK;
    }
    if (*len < signature.size()) {
        *len = signature.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(sig, signature.data(), signature.size());
    *len = signature.size();
    operations.erase(session);
    return CKR_OK;
}

CK_RV fake_Sign(CK_SESSION_HANDLE session, unsigned char* data, CK_ULONG data_len, unsigned char* sig, CK_ULONG* len) {
    Settings s = load();
    std::lock_guard lock(objects_mutex);
    auto op = operations.find(session);
    CK_RV rv = enter(s, "Sign");
    if (!rv && op == operations.end()) rv = CKR_OPERATION_NOT_INITIALIZED;
    if (!rv) rv = mechanism_rv(s, "Sign", op->second.mechanism);
    if (rv) {
        operations.erase(session);
        return rv;
    }
    op->second.data.assign(reinterpret_cast<char*>(data), data_len);
    return finish(s, session, sig, len);
}

CK_RV fake_SignUpdate(CK_SESSION_HANDLE session, unsigned char* data, CK_ULONG data_len) {
    Settings s = load();
    std::lock_guard lock(objects_mutex);
    auto op = operations.find(session);
    CK_RV rv = enter(s, "SignUpdate");
    if (!rv && op == operations.end()) rv = CKR_OPERATION_NOT_INITIALIZED;
    if (rv) {
        operations.erase(session);
        return rv;
    }
    op->second.data.append(reinterpret_cast<char*>(data), data_len);
    return CKR_OK;
}

CK_RV fake_SignFinal(CK_SESSION_HANDLE session, unsigned char* sig, CK_ULONG* len) {
    Settings s = load();
    std::lock_guard lock(objects_mutex);
    CK_RV rv = enter(s, "SignFinal");
    if (!rv && !operations.count(session)) rv = CKR_OPERATION_NOT_INITIALIZED;
    if (rv) {
        operations.erase(session);
        return rv;
    }
    return finish(s, session, sig, len);
}

template <class Set>
void add_object_functions(const Settings&, const Set& set) {
    set("CreateObject", function_list.C_CreateObject, &fake_CreateObject);
    set("DestroyObject", function_list.C_DestroyObject, &fake_DestroyObject);
    set("FindObjectsInit", function_list.C_FindObjectsInit, &fake_FindObjectsInit);
    set("FindObjects", function_list.C_FindObjects, &fake_FindObjects);
    set("FindObjectsFinal", function_list.C_FindObjectsFinal, &fake_FindObjectsFinal);
    set("GetAttributeValue", function_list.C_GetAttributeValue, &fake_GetAttributeValue);
    set("GenerateKeyPair", function_list.C_GenerateKeyPair, &fake_GenerateKeyPair);
    set("SignInit", function_list.C_SignInit, &fake_SignInit);
    set("Sign", function_list.C_Sign, &fake_Sign);
    set("SignUpdate", function_list.C_SignUpdate, &fake_SignUpdate);
    set("SignFinal", function_list.C_SignFinal, &fake_SignFinal);
}

}  // namespace
