// Driver discovery over real folder layouts.
#include <gtest/gtest.h>

#include "driver_peers.hpp"
#include "pkcs11/discovery.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    kktest::write_file(path, "");
}

std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
    return out;
}

}  // namespace

TEST(DriverDiscovery, FiltersByExtensionExclusionWordAndName) {
    kktest::TempDir dir;
    fs::path base = dir / "app/bin";
    fs::path drivers = base / "pkcs11-drivers";
    touch(base / "libcastle.dylib");               // known names in another system's form
    touch(base / "eToken.dll");
    touch(drivers / "libtoken.so");
    touch(drivers / "LIBCASTLE_V2.so");           // exclusion word in any case
    touch(drivers / "libcastle_v3.so");
    touch(drivers / "libupper.SO");               // extension compared exactly
    touch(drivers / "libmac.dylib");
    touch(drivers / "libversioned.so.1");
    touch(drivers / ".so");
    touch(drivers / "notes.txt");
    fs::create_directories(drivers / "folder.so");  // exists and has the extension
    fs::create_symlink(dir / "nowhere.so", drivers / "dangling.so");

    auto found = relative(pkcs11::driver_paths_under(base), base);
    std::sort(found.begin(), found.end());  // listing order is the file system's
    EXPECT_EQ(found, (std::vector<std::string>{"pkcs11-drivers/folder.so", "pkcs11-drivers/libcastle_v3.so",
                                               "pkcs11-drivers/libtoken.so"}));
}

TEST(DriverDiscovery, FirstFolderWinsForTheSameFileName) {
    kktest::TempDir dir;
    fs::path base = dir / "bundle/MacOS";
    touch(base / "../Resources/pkcs11-drivers/libsame.so");
    touch(base / "resources/pkcs11-drivers/libsame.so");
    touch(base / "../Resources/pkcs11-drivers/libonly.so");

    auto found = relative(pkcs11::driver_paths_under(base), base);
    EXPECT_EQ(found, (std::vector<std::string>{"resources/pkcs11-drivers/libsame.so",
                                               "../Resources/pkcs11-drivers/libonly.so"}));

    kktest::TempDir empty;
    EXPECT_TRUE(pkcs11::driver_paths_under(empty.path()).empty());
}

TEST(DriverDiscovery, FindsTheDriverFolderBesideTheExecutable) {
    fs::path folder = kktest::softhsm_driver_folder();
    EXPECT_EQ(folder.parent_path(), util::executable_dir());
    auto found = pkcs11::bundled_driver_paths();
    EXPECT_NE(std::find(found.begin(), found.end(), folder / "libsofthsm2.so"), found.end());
}

// The known driver names, in this system's form, are found beside the
// executable and in the resource folders, ahead of the driver folders' listing
// and in the table's order.
TEST(DriverDiscovery, KnownDriverNamesBesideTheExecutableComeFirst) {
    kktest::TempDir dir;
    fs::path base = dir / "app/bin";
    touch(base / "pkcs11-drivers/libcastle.so");  // same name later: dropped
    touch(base / "pkcs11-drivers/libother.so");
    touch(base / "libcastle.so");
    touch(base / "eToken.so");
    touch(base / "resources/eps2003csp11.so");
    touch(base / "ShuttleCsp11_3003.so");

    EXPECT_EQ(relative(pkcs11::driver_paths_under(base), base),
              (std::vector<std::string>{"ShuttleCsp11_3003.so", "eToken.so", "libcastle.so",
                                        "resources/eps2003csp11.so", "pkcs11-drivers/libother.so"}));
}
