// The front-end's browser tests answer shell calls through a stand-in that admits exactly the
// keys in frontend/tests/e2e/allow-list.json. This keeps that file equal to the access table
// the shell resolves, so the stand-in refuses what the shell refuses.
// Run with KK_WRITE_ALLOW_LIST=1 to rewrite the file after a change of the grants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/access.hpp"

namespace {

nlohmann::json resolved_allow_list() {
    auto table =
        config::resolve_access_table(config::build_permission_catalogue(), config::window_capability());
    std::map<std::string, std::set<std::string>> keys_by_window;
    for (const auto& [key, entries] : table.allowed)
        for (const auto& entry : entries)
            for (const auto& window : entry.windows) keys_by_window[window].insert(key);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [window, keys] : keys_by_window) out[window] = keys;
    return out;
}

TEST(FrontendAllowList, FixtureMatchesTheResolvedAccessTable) {
    const std::string path = std::string(KK_SOURCE_DIR) + "/frontend/tests/e2e/allow-list.json";
    auto expected = resolved_allow_list();
    if (std::getenv("KK_WRITE_ALLOW_LIST")) {
        std::ofstream(path) << expected.dump(2) << "\n";
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(nlohmann::json::parse(text.str()), expected)
        << path << " is stale: rerun this test with KK_WRITE_ALLOW_LIST=1";
}

}  // namespace
