// Stamp, file-read and link commands against real files, FIFOs and devices.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/files.hpp"
#include "config/access.hpp"
#include "config/permissions.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace {

using kktest::TempDir;
using nlohmann::json;

// Calls the stamp, whole-file read and link commands directly and compares the value or the error
// text each returns. The stamp tests share a fixture that points XDG_DATA_HOME at a new temporary
// folder, so each begins with nothing saved and the path built from this identifier lies inside
// that folder. The read tests pass paths that would block or never end under a plain read. The
// link tests replace the desktop's opener with a lambda that records URLs, which shows whether a
// URL was refused before or after it was handed on.
const std::string kId = "mn.kavrel.test";

// Three bytes, FF D8 FF, are needed for the JPEG type; everything else here, even two of them, GIF
// or no bytes, is labelled PNG. Traced: FF D8 FF splits into the 6-bit groups 63, 61, 35, 63,
// which base64 writes as "/9j/".
TEST(ImageDataUrl, TypeFollowsLeadingBytes) {
    struct Case {
        util::Bytes bytes;
        std::string url;
    } cases[] = {
        {{}, "data:image/png;base64,"},
        {{0xFF, 0xD8, 0xFF}, "data:image/jpeg;base64,/9j/"},
        {{0xFF, 0xD8}, "data:image/png;base64,/9g="},
        {{0x89, 0x50, 0x4E, 0x47}, "data:image/png;base64,iVBORw=="},
        {{'G', 'I', 'F', '8', '9', 'a'}, "data:image/png;base64,R0lGODlh"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::image_data_url(c.bytes), c.url);
}

class Stamp : public ::testing::Test {
protected:
    // The variable belongs to the whole process, so the final 1 is needed to replace the folder an
    // earlier test left there. The member dir is already built when SetUp runs.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1); }
    TempDir dir;
    std::filesystem::path stamp() const { return dir / "data" / kId / "stamp"; }
};

TEST_F(Stamp, SaveGetClearLifecycle) {
    EXPECT_EQ(commands::stamp_path(kId), stamp());
    EXPECT_EQ(commands::get_stamp(kId).value(), json(nullptr));
    // Clearing with nothing saved is a success, not an error.
    EXPECT_EQ(commands::clear_stamp(kId).value(), json(nullptr));

    kktest::write_file(dir / "seal.jpg", "\xFF\xD8\xFF\xE0");
    ASSERT_EQ(commands::save_stamp(kId, (dir / "seal.jpg").string()).value(), json(nullptr));  // makes the data folder
    EXPECT_EQ(kktest::read_file(stamp()), "\xFF\xD8\xFF\xE0");
    EXPECT_EQ(commands::get_stamp(kId).value(), "data:image/jpeg;base64,/9j/4A==");

    kktest::write_file(dir / "note.txt", "hi");
    ASSERT_TRUE(commands::save_stamp(kId, (dir / "note.txt").string()));
    // The content is not checked to be an image: the two bytes of "hi" are saved and come back
    // under the PNG label.
    EXPECT_EQ(commands::get_stamp(kId).value(), "data:image/png;base64,aGk=");

    EXPECT_EQ(commands::clear_stamp(kId).value(), json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(stamp()));
    EXPECT_EQ(commands::get_stamp(kId).value(), json(nullptr));
}

TEST_F(Stamp, FailedOrSelfCopyKeepsSavedStamp) {
    kktest::write_file(dir / "seal.png", "\x89PNG-old");
    ASSERT_TRUE(commands::save_stamp(kId, (dir / "seal.png").string()));
    // Nobody opens this FIFO for writing, so a save that opened it in the ordinary blocking way
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(commands::save_stamp(kId, (dir / "missing.png").string()).error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(commands::save_stamp(kId, (dir / "fifo").string()).error(),
              "the source path is neither a regular file nor a symlink to a regular file");
    EXPECT_EQ(commands::save_stamp(kId, "/dev/zero").error(),
              "the source path is neither a regular file nor a symlink to a regular file");
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end at "a".
    EXPECT_EQ(commands::save_stamp(kId, std::string("a\0b", 3)).error(),
              "file name contained an unexpected NUL byte");
    // Saving the stamp onto itself keeps its bytes.
    EXPECT_EQ(commands::save_stamp(kId, stamp().string()).value(), json(nullptr));
    // Neither the four refused sources nor the copy onto itself may have emptied the file, as
    // truncating the destination before reading the source would.
    EXPECT_EQ(kktest::read_file(stamp()), "\x89PNG-old");
    // No temporary copies are left beside the stamp.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stamp().parent_path()), {}), 1);
}

TEST_F(Stamp, ClearOfFolderFailsWithSystemText) {
    // A folder where the stamp file should be makes clearing fail, while reading still answers
    // null as if nothing were saved.
    std::filesystem::create_directories(stamp());
    EXPECT_EQ(commands::clear_stamp(kId).error(), "Is a directory (os error 21)");
    EXPECT_EQ(commands::get_stamp(kId).value(), json(nullptr));
}

TEST(ReadFiles, WholeRegularFilesOnly) {
    TempDir dir;
    kktest::write_file(dir / "empty.pdf", "");
    kktest::write_file(dir / "doc.pdf", "%PDF-1.7\n");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(commands::read_pdf_b64((dir / "empty.pdf").string()).value(), "");
    EXPECT_EQ(commands::read_pdf_b64((dir / "doc.pdf").string()).value(), "JVBERi0xLjcK");
    // The preview does not look for an image either, so PDF bytes get the PNG label.
    EXPECT_EQ(commands::preview_image((dir / "doc.pdf").string()).value(), "data:image/png;base64,JVBERi0xLjcK");

    struct Refused {
        std::string path, error;
    } refused[] = {
        {(dir / "fifo").string(), "the path is not a regular file"},  // no writer: would block a plain read
        {"/dev/zero", "the path is not a regular file"},              // endless
        {dir.path().string(), "the path is not a regular file"},
        {(dir / "none").string(), "No such file or directory (os error 2)"},
        {std::string("x\0y", 3), "file name contained an unexpected NUL byte"},
    };
    // Both commands must refuse with the same text, so a change to the path check has to hold for
    // the two of them.
    for (const auto& r : refused) {
        EXPECT_EQ(commands::read_pdf_b64(r.path).error(), r.error) << r.path;
        EXPECT_EQ(commands::preview_image(r.path).error(), r.error) << r.path;
    }
}

TEST(OpenExternalUrl, OnlyHttpsReachesOpener) {
    std::vector<std::string> opened;
    auto opener = [&](const std::string& url) -> util::Status {
        opened.push_back(url);
        // One admitted URL makes the opener fail, to show that its error text comes back
        // unchanged.
        if (url == "https://fail") return util::fail("no browser");
        return {};
    };
    const std::string refusal = "Зөвхөн https холбоос нээх боломжтой";
    // The prefix is compared exactly from the first character: capitals, a leading space or a
    // missing second slash are each enough for refusal.
    for (std::string url : {"http://example.mn", "HTTPS://example.mn", " https://example.mn", "https:/", ""})
        EXPECT_EQ(commands::open_external_url(url, opener).error(), refusal) << url;
    EXPECT_TRUE(opened.empty());

    // Only the prefix is required here; a URL with no host after it still reaches the opener.
    EXPECT_EQ(commands::open_external_url("https://", opener).value(), json(nullptr));
    EXPECT_EQ(commands::open_external_url("https://fail", opener).error(), "no browser");
    EXPECT_EQ(opened, (std::vector<std::string>{"https://", "https://fail"}));
}

// The two ways a page opens a link, "plugin:opener|open_url" (the access
// table's opener scope) and open_external_url, refuse the same unsafe https
// URLs; what one admits reaches the desktop through the other too.
TEST(OpenedUrls, OpenerAndOpenExternalUrlShareOneCheck) {
    // The scope comes from the application's own catalogue and window capability, so a change to
    // either is tested here too.
    const auto table =
        config::resolve_access_table(config::build_permission_catalogue(), config::window_capability());
    const auto& opener_scope = table.global_scopes.at("opener");
    std::vector<std::string> opened;
    auto record = [&](const std::string& url) -> util::Status {
        opened.push_back(url);
        return {};
    };
    const std::string base = "https://example.mn/";
    // The length limit is 8 KiB and includes the limit itself. The base has 19 bytes, so 8173
    // letters give 8192 bytes and pass, while 8174 give 8193 and are refused.
    struct Case {
        std::string url;
        bool admitted;
    } cases[] = {
        {base + "a?b=c", true},
        {base + "\xc2\xa9-\xe2\x80\x94", true},  // ordinary non-ASCII text
        {base + std::string(8 * 1024 - base.size(), 'a'), true},
        {base + std::string(8 * 1024 - base.size() + 1, 'a'), false},
        {base + std::string(100 * 1024, 'a'), false},
        {base + "\n--x", false},
        {base + "\r\nx", false},
        {base + "\tx", false},
        {base + " --x", false},
        {base + std::string(1, '\0') + "x", false},
        {base + "\x7fx", false},
        {base + "\xc2\x80x", false},      // C1: the first
        {base + "\xc2\x85x", false},      // C1: next line
        {base + "\xc2\x9fx", false},      // C1: the last
        {base + "\xe2\x80\xa8x", false},  // line separator
        {base + "\xe2\x80\xa9x", false},  // paragraph separator
    };
    for (const auto& c : cases) {
        // Only the first 40 bytes go into the trace, with the size beside them, so the 100 KiB
        // case does not flood a failure report.
        SCOPED_TRACE(c.url.substr(0, 40) + " (" + std::to_string(c.url.size()) + " bytes)");
        EXPECT_EQ(config::url_in_scope(opener_scope, c.url), c.admitted);
        // The recorder appends, so it is emptied for each case to make the count below 0 or 1.
        opened.clear();
        auto answer = commands::open_external_url(c.url, record);
        EXPECT_EQ(answer.has_value(), c.admitted);
        EXPECT_EQ(opened.size(), c.admitted ? 1u : 0u);
        if (!c.admitted) {
            EXPECT_EQ(answer.error(), "Холбоос хэт урт эсвэл зөвшөөрөгдөөгүй тэмдэгт агуулсан тул нээгдсэнгүй");
        }
    }
}

}  // namespace
