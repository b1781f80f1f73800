// The front-end types every application command it may call by name
// (frontend/src/platform/contract.ts), and its unit tests hold those names equal to
// frontend/tests/unit/native-commands.json. This keeps that file equal to the command table
// the application registers, so a command renamed or added here fails the front-end's tests.
// Run with KK_WRITE_NATIVE_COMMANDS=1 to rewrite the file after such a change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"

namespace {

TEST(FrontendCommands, FixtureMatchesTheCommandTable) {
    const std::string path = std::string(KK_SOURCE_DIR) + "/frontend/tests/unit/native-commands.json";
    std::set<std::string> names;
    for (const auto& command : commands::command_table()) names.emplace(command.name);
    const nlohmann::json expected = names;
    if (std::getenv("KK_WRITE_NATIVE_COMMANDS")) std::ofstream(path) << expected.dump(2) << "\n";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(nlohmann::json::parse(text.str()), expected)
        << path << " is stale: rerun this test with KK_WRITE_NATIVE_COMMANDS=1";
}

}  // namespace
