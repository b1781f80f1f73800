/*
 * Checks the permission catalogue from which the access table is resolved. It maps manifest keys
 * such as "core:window" to their permissions and a default set, and config::expand follows a
 * reference through these sets down to single permissions. The tests pin the sizes, then the few
 * permissions that break the usual pattern, and finally what the default references expand to.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/permissions.hpp"

namespace {

using config::build_permission_catalogue;

TEST(PermissionCatalogue, ManifestsPermissionsAndDefaultSetsHaveTheirSizes) {
    auto catalogue = build_permission_catalogue();
    struct Row { const char* key; std::size_t permissions, default_members; };
    // Most permissions come in allow and deny pairs, so 32 for core:app means 16 commands. Opener
    // has an odd 7 because allow-default-urls has no deny partner. The core manifest has no
    // permissions of its own; its 9 default members correspond to the nine core:* manifests listed
    // here.
    const Row rows[] = {
        {"core", 0, 9},          {"core:app", 32, 8},      {"core:event", 8, 4},
        {"core:image", 10, 5},   {"core:menu", 44, 22},    {"core:path", 16, 8},
        {"core:resources", 2, 1}, {"core:tray", 24, 12},   {"core:webview", 36, 4},
        {"core:window", 158, 28}, {"autostart", 6, 3},     {"dialog", 10, 3},
        {"notification", 32, 16}, {"opener", 7, 3},        {"process", 4, 2},
        {"updater", 8, 4},
    };
    // With equal sizes and every row found by at(), which throws on an unknown key, the catalogue
    // can hold no manifest beyond these.
    ASSERT_EQ(catalogue.size(), std::size(rows));
    std::size_t permissions = 0, members = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto& m = catalogue.at(row.key);
        EXPECT_EQ(m.permissions.size(), row.permissions);
        EXPECT_EQ(m.default_set.members.size(), row.default_members);
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_EQ(m.default_set.description, "");
        EXPECT_TRUE(m.permission_sets.empty());
        for (const auto& [id, p] : m.permissions) {
            // The map key repeats the permission's own identifier. Lookups use the key, so the two
            // must not drift apart.
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description.has_value());
        }
        permissions += row.permissions;
        members += row.default_members;
    }
    // The totals are summed from the rows above, so they guard against a typing error in the table
    // itself.
    EXPECT_EQ(permissions, 397u);
    EXPECT_EQ(members, 132u);
}

TEST(PermissionCatalogue, RuleAliasesAndTheOnlyScope) {
    auto catalogue = build_permission_catalogue();
    const auto& tray = catalogue.at("core:tray").permissions;
    // Identifiers are written with hyphens, commands with underscores.
    EXPECT_EQ(tray.at("allow-set-icon-with-as-template").allowed_commands,
              std::vector<std::string>{"set_icon_with_as_template"});
    EXPECT_EQ(tray.at("deny-set-icon-with-as-template").denied_commands,
              std::vector<std::string>{"set_icon_with_as_template"});

    const auto& dialog = catalogue.at("dialog").permissions;
    // Three permissions share the one command "message". Denying ask therefore also denies confirm
    // and message.
    for (const char* alias : {"ask", "confirm", "message"}) {
        EXPECT_EQ(dialog.at(std::string("allow-") + alias).allowed_commands,
                  std::vector<std::string>{"message"});
        EXPECT_EQ(dialog.at(std::string("deny-") + alias).denied_commands,
                  std::vector<std::string>{"message"});
    }

    // has_value() adds 0 or 1, so this counts the permissions that carry a scope.
    std::size_t scoped = 0;
    for (const auto& [key, m] : catalogue)
        for (const auto& [id, p] : m.permissions) scoped += p.scope.has_value();
    EXPECT_EQ(scoped, 1u);
    const auto& urls = catalogue.at("opener").permissions.at("allow-default-urls");
    // This permission grants no command and only contributes the URL patterns. It takes effect
    // together with permissions that allow the opener commands, as in opener:default below.
    EXPECT_TRUE(urls.allowed_commands.empty());
    ASSERT_TRUE(urls.scope);
    EXPECT_EQ(nlohmann::json(urls.scope->allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(urls.scope->deny.empty());

    // Byte order: allow before deny, "allow-is-enabled" before "allow-items".
    const auto& menu = catalogue.at("core:menu").permissions;
    // The 44 identifiers are 22 allow and 22 deny, so index 21 is the last allow and 22 the first
    // deny. "allow-is-enabled" precedes "allow-items" because they first differ at 's' and 't'.
    std::vector<std::string> ids;
    for (const auto& [id, _] : menu) ids.push_back(id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_TRUE(ids[21].starts_with("allow-") && ids[22].starts_with("deny-"));
    EXPECT_LT(std::find(ids.begin(), ids.end(), "allow-is-enabled"),
              std::find(ids.begin(), ids.end(), "allow-items"));
}

TEST(PermissionCatalogue, ExpandingReferences) {
    auto catalogue = build_permission_catalogue();
    // The split is at the last colon, since the manifest key may contain one itself.
    auto ref = config::split_reference("core:app:default");
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->manifest, "core:app");
    EXPECT_EQ(ref->identifier, "default");

    auto core = config::expand(catalogue, "core:default");
    // Expansion follows nested default sets: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92 over the
    // nine core manifests.
    EXPECT_EQ(core.size(), 92u);
    std::set<std::string> window_commands;
    for (const auto& r : core)
        if (r.manifest == "core:window")
            window_commands.insert(r.permission->allowed_commands.begin(),
                                   r.permission->allowed_commands.end());
    EXPECT_EQ(window_commands.size(), 28u);
    EXPECT_TRUE(window_commands.contains("internal_toggle_maximize"));
    // The default window set does not include these changing commands, so a window that needs show
    // or set_size must be granted it explicitly.
    for (const char* changes : {"show", "hide", "close", "set_size", "set_focus", "center"})
        EXPECT_FALSE(window_commands.contains(changes)) << changes;

    // The three default members of opener yield two commands, because the third is the permission
    // that carries only the scope.
    std::set<std::string> opener;
    bool scope_reached = false;
    for (const auto& r : config::expand(catalogue, "opener:default")) {
        for (const auto& c : r.permission->allowed_commands) opener.insert(c);
        scope_reached |= r.permission->scope.has_value();
    }
    EXPECT_EQ(opener, (std::set<std::string>{"open_url", "reveal_item_in_dir"}));
    EXPECT_TRUE(scope_reached);
    // An unknown identifier expands to nothing instead of throwing, so a misspelled reference
    // silently grants nothing.
    EXPECT_TRUE(config::expand(catalogue, "opener:no-such").empty());
}

}  // namespace
