// The path service's text functions over POSIX paths: the edge cases of
// dots, repeated and trailing slashes, and names that begin with a dot.
#include <gtest/gtest.h>

#include "shell/services.hpp"

namespace {

TEST(PathText, NormalizeWorksOutDotsAndSlashes) {
    // A climb above a relative start is kept, as a/../.. leaves .., while one above the root is
    // dropped, as /.. stays /. A trailing slash survives, and an empty path becomes a dot.
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},           {".", "."},          {"./", "./"},       {"a/./b", "a/b"},
        {"a//b///c", "a/b/c"}, {"a/b/../c", "a/c"}, {"a/../..", ".."},  {"../a/../../b", "../../b"},
        {"/..", "/"},        {"/../a/..", "/"},   {"/a/b/", "/a/b/"}, {"//a", "/a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shell::normalize_path(in), out) << in;
}

TEST(PathText, JoinKeepsEveryPartAndSkipsEmptyOnes) {
    EXPECT_EQ(shell::join_paths({"a", "/b", "c/"}), "a/b/c/");
    // The empty part is left out and the joined text is normalized: /a/../b becomes /b.
    EXPECT_EQ(shell::join_paths({"/a", "", "../b"}), "/b");
    EXPECT_EQ(shell::join_paths({}), ".");
}

TEST(PathText, DirnameBasenameAndExtension) {
    struct Case {
        const char* path;
        const char* dir;
        const char* base;
        const char* ext;
    };
    // A trailing slash does not make an empty last name, so /a/b/ has the base b. A dot at the
    // start or the end of a name gives no extension.
    const Case cases[] = {
        {"/a/b.pdf", "/a", "b.pdf", "pdf"},   {"/a/b/", "/a", "b", ""},
        {"b.tar.gz", ".", "b.tar.gz", "gz"},   {"/", "/", "", ""},
        {"/.bashrc", "/", ".bashrc", ""},      {"a//b", "a", "b", ""},
        {"a.", ".", "a.", ""},                 {"/a", "/", "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(shell::dirname_of(c.path), c.dir);
        EXPECT_EQ(shell::basename_of(c.path, ""), c.base);
        EXPECT_EQ(shell::extension_of(c.path), c.ext);
    }
    EXPECT_EQ(shell::basename_of("/a/b.pdf", ".pdf"), "b");
    EXPECT_EQ(shell::basename_of("/a/.pdf", ".pdf"), ".pdf");  // the whole name is no extension
}

}  // namespace
