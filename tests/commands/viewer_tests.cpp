// The certificate viewer starts the desktop's default application for
// application/pkix-cert, here a recorder registered in a private XDG tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "commands/viewer.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using kktest::TempDir;
using Clock = std::chrono::steady_clock;

// A private desktop: data, configuration and temporary folders in `root`,
// with no system-wide associations. GIO reads these once, so each case runs
// in a process of its own.
void use_private_desktop(const TempDir& root) {
    for (const char* sub : {"data/applications", "config", "sysdata", "sysconfig", "tmp", "bin"})
        fs::create_directories(root / sub);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "sysdata").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "sysconfig").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("GIO_USE_VFS", "local", 1);
}

void write_script(const fs::path& path, const std::string& body) {
    kktest::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Children of this process, zombies included.
std::string children() {
    std::string all;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        all += kktest::read_file(task.path() / "children");
    return all;
}

bool wait_until(const std::function<bool()>& done) {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(CertViewer, StartsRegisteredDefaultHandlerOnTheFile) {
    TempDir root;
    use_private_desktop(root);
    fs::path record = root / "argv.txt", marker = root / "open-ran";
    write_script(root / "recorder", "printf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                        record.string() + ".tmp' '" + record.string() + "'\n");
    // An "open" on the search path must never be what runs.
    write_script(root / "bin" / "open", "touch '" + marker.string() + "'\n");
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    kktest::write_file(root / "data/applications/kk-recorder.desktop",
                       "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root / "recorder").string() +
                           " %f\nMimeType=application/pkix-cert;\n");
    kktest::write_file(root / "config/mimeapps.list",
                       "[Default Applications]\napplication/pkix-cert=kk-recorder.desktop\n");

    util::Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(commands::open_cert_viewer_blocking(der).value(), nlohmann::json(nullptr));
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); })) << "the recorder never ran";

    fs::path cert = util::temp::dir().value() / "kavrel_cert.cer";
    EXPECT_EQ(kktest::read_file(record), cert.string() + "\n");
    EXPECT_EQ(kktest::read_bytes(cert), der);
    EXPECT_EQ(fs::status(cert).permissions() & fs::perms::group_all, fs::perms::none);
    EXPECT_TRUE(wait_until([] { return children().find_first_not_of(' ') == std::string::npos; }))
        << "left children: " << children();
    EXPECT_FALSE(fs::exists(marker));

    // A second, empty certificate rewrites the same file; a link planted
    // under its name is replaced, not followed.
    fs::remove(record);
    fs::remove(cert);
    fs::create_symlink(root / "victim", cert);
    ASSERT_TRUE(commands::open_cert_viewer_blocking({}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
    EXPECT_FALSE(fs::is_symlink(cert));
    EXPECT_EQ(fs::file_size(cert), 0u);
    EXPECT_FALSE(fs::exists(root / "victim"));
}

TEST(CertViewer, NoRegisteredHandlerIsAnError) {
    TempDir root;
    use_private_desktop(root);
    auto answer = commands::open_cert_viewer_blocking({0x30, 0x00});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no application is set to open application/pkix-cert files");
}

}  // namespace
