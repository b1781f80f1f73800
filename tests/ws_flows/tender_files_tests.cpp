// The tender upload's names: display names, saved copies that never collide
// or pose as PDFs, the dated folder and the page's file records.
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/json_compact.hpp"
#include "ws_flows/tender_files.hpp"

namespace {

TEST(TenderFiles, DisplayNames) {
    // Paths without a usable last component fall back to "file", and a byte that is not valid
    // UTF-8 becomes U+FFFD, which keeps the name fit for JSON.
    struct Case {
        std::string path, name;
    } cases[] = {
        {"/home/u/report.final.pdf", "report.final.pdf"},
        {"/home/u/.profile", ".profile"},
        {"/", "file"},
        {"/home/u/..", "file"},
        {"/home/u/bad\xff.pdf", "bad\xEF\xBF\xBD.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_server::display_name(c.path), c.name) << c.path;
}

TEST(TenderFiles, SavedCopiesAreDistinctAndNamedForWhatTheyHold) {
    // A PDF, whatever the case of its extension, loses that extension and gains _signed.pdf;
    // another file keeps its whole name and gains .p7s. Repeats are numbered from 2 in input
    // order, with the number placed before the final extension.
    EXPECT_EQ(ws_server::saved_copy_names({"/a/report.final.pdf", "/a/Scan.PDF", "/a/.profile", "/a/notes.txt",
                                           "/b/report.final.pdf", "/c/report.final.pdf", "/b/notes.txt"}),
              (std::vector<std::string>{"report.final_signed.pdf", "Scan_signed.pdf", ".profile.p7s", "notes.txt.p7s",
                                        "report.final_signed_2.pdf", "report.final_signed_3.pdf",
                                        "notes.txt_2.p7s"}));
}

// The envelope of a PDF holds the signed PDF; that of any other file holds
// its detached signature, and the name says so. The page's list uses them.
TEST(TenderFiles, UploadNamesSayWhatTheEnvelopeHolds) {
    // Two PDFs with one name both become bid.pdf.enc, while the second notes.txt carries the
    // number of its saved signature.
    const std::vector<std::string> files{"/a/bid.pdf", "/a/Scan.PDF", "/a/notes.txt", "/b/notes.txt", "/b/bid.pdf",
                                         "/a/.profile"};
    const std::vector<std::string> expected{"bid.pdf.enc",         "Scan.PDF.enc", "notes.txt.p7s.enc",
                                            "notes.txt_2.p7s.enc", "bid.pdf.enc",  ".profile.p7s.enc"};
    EXPECT_EQ(ws_server::upload_names(files), expected);
    const auto list = ws_server::file_object_list(files, true);
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(list[i]["encryptedname"], expected[i]) << files[i];
}

TEST(TenderFiles, TodayFolderIsTheUtcDate) {
    using namespace std::chrono;
    // One minute before midnight UTC still belongs to the 7th, although local time east of
    // Greenwich may already show the 8th.
    EXPECT_EQ(ws_server::today_folder(sys_days{2024y / March / 7} + 23h + 59min), "2024_03_07");
    // A time before the epoch is held at the epoch's own date.
    EXPECT_EQ(ws_server::today_folder(sys_days{1969y / December / 31}), "1970_01_01");
}

TEST(TenderFiles, FileObjectsBeginAndFinish) {
    kktest::TempDir dir;
    const auto file = (dir / "bid.pdf").string();
    // The temporary stream closes at the end of this statement, so the five bytes are on disk
    // before the length is read.
    std::ofstream(file) << "12345";
    const auto missing = (dir / "gone.txt").string();
    // The missing file is listed with length 0 instead of failing the whole list.
    EXPECT_EQ(util::write_compact(ws_server::file_object_list({file, missing}, false)),
              "[{\"encryptedname\":\"bid.pdf.enc\",\"filefullpath\":\"" + file +
                  "\",\"filelength\":5,\"filerealname\":\"bid.pdf\",\"isencrypted\":false,\"issignature\":false,"
                  "\"issigned\":false,\"isuploaded\":false,\"signature\":null,\"uploadedpercent\":0},"
                  "{\"encryptedname\":\"gone.txt.p7s.enc\",\"filefullpath\":\"" + missing +
                  "\",\"filelength\":0,\"filerealname\":\"gone.txt\",\"isencrypted\":false,\"issignature\":false,"
                  "\"issigned\":false,\"isuploaded\":false,\"signature\":null,\"uploadedpercent\":0}]");
    auto done = ws_server::file_object_list({"/"}, true)[0];
    // The record's real name stays empty for the root path; the "file" fallback shows up in the
    // upload name alone.
    EXPECT_EQ(done["filerealname"], "");
    EXPECT_EQ(done["encryptedname"], "file.p7s.enc");  // the name its upload would carry
    EXPECT_EQ(done["isuploaded"], true);
    EXPECT_EQ(done["uploadedpercent"], 100);
}

}  // namespace
