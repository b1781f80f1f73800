#pragma once
// Driver peers for the token-layer tests: the scriptable fake PKCS#11 driver
// (see fake_pkcs11.cpp for its switches) and a driver folder holding the
// SoftHSM module beside the test binary, found by discovery like a shipped
// driver.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kktest {

namespace fs = std::filesystem;

// The libraries built with the tests.
fs::path fake_driver_library();
fs::path not_a_driver_library();  // loads, but has no C_GetFunctionList

// One copy of the fake driver at `path`, with its control file
// "<path>.conf" beside it and its call log "<path>.calls".
class FakeDriver {
public:
    explicit FakeDriver(fs::path path);
    const fs::path& path() const { return path_; }

    // Sets one switch (an empty value removes it); the driver sees it on its next call.
    void set(const std::string& key, const std::string& value);
    // Makes the function (name without "C_") block until release().
    void hang(const std::string& function);
    void release();
    // Names of the functions called so far, in order.
    std::vector<std::string> calls() const;
    int count(const std::string& function) const;

private:
    void write() const;
    fs::path path_;
    fs::path release_file_;
    std::map<std::string, std::string> settings_;
};

// "<test binary folder>/pkcs11-drivers" holding a link to SoftHSM's module;
// made on first use (safe when test processes race). Returns the folder.
fs::path softhsm_driver_folder();

}  // namespace kktest
