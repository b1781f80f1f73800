/*
 * Checks the access table that decides which shell commands a page may call. One table, resolved
 * from the permission catalogue and the window capability, is built on first use and shared by the
 * tests. They first pin its contents, then pass page calls through config::decide, which combines
 * the table with a catalogue of what the application really offers. The last tests cover the parts
 * underneath: the URL scope of the opener service, and the glob matcher, which is compared with a
 * plain recursive one.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config/access.hpp"
#include "config/app_context.hpp"

namespace {

using config::AccessTable;

const AccessTable& table() {
    // A function-local static is built once, on the first call, so every test in the process reads
    // the same table. References taken from it, such as the opener scope further down, stay valid
    // until the process ends.
    static const AccessTable t =
        config::resolve_access_table(config::build_permission_catalogue(), config::window_capability());
    return t;
}

TEST(AccessTable, ResolvesTo125KeysForTheThreeWindows) {
    const auto& t = table();
    EXPECT_EQ(t.allowed.size(), 125u);
    // The one entry shared by every key: local pages only, with the three window labels and the
    // remaining lists empty. Giving a single window a different set of commands would break this
    // comparison.
    config::AllowEntry expected{config::PageContext::Local, {}, {"main", "port-error", "ws-popup"}, {}, {}};
    std::map<std::string, int> per_service;
    for (const auto& [key, entries] : t.allowed) {
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_EQ(entries[0], expected) << key;
        // A key looks like "plugin:window|show". The prefix "plugin:" is 7 characters and the bar
        // stands at index 13, so substr(7, 6) gives "window".
        per_service[key.substr(7, key.find('|') - 7)]++;
    }
    // The counts add up to the 125 keys above. Window has 35, seven more than the 28 commands of
    // its default set, because commands such as show and set_size are granted separately.
    EXPECT_EQ(per_service, (std::map<std::string, int>{
                               {"app", 8}, {"dialog", 3}, {"event", 4}, {"image", 5}, {"menu", 22},
                               {"notification", 16}, {"opener", 2}, {"path", 8}, {"process", 1},
                               {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4},
                               {"window", 35}}));
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scopes.empty());
    // The application's own commands are not listed in the table. That is why list_tokens is
    // admitted in the decision test although no key exists for it.
    EXPECT_FALSE(t.app_commands_under_table);
    ASSERT_EQ(t.global_scopes.size(), 1u);
    EXPECT_EQ(nlohmann::json(t.global_scopes.at("opener").allow).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    for (const char* key : {"plugin:window|show", "plugin:window|set_size", "plugin:process|restart",
                            "plugin:opener|open_url", "plugin:app|version"})
        EXPECT_TRUE(t.allowed.contains(key)) << key;
    // Commands that must stay out of the table, several of them from services that are otherwise
    // partly granted: process has restart but not exit, and opener has open_url but not open_path.
    for (const char* key : {"plugin:window|set_title", "plugin:process|exit", "plugin:opener|open_path",
                            "plugin:autostart|enable", "plugin:app|exit", "plugin:window|create",
                            "plugin:webview|create_webview_window"})
        EXPECT_FALSE(t.allowed.contains(key)) << key;
}

// The error text shows which step refused the call. "not allowed by ACL" comes from the table,
// while "not found" means the table had no objection but the catalogue lacks the service or the
// command.
TEST(AccessDecision, EveryPageCallPassesOneDecision) {
    config::CommandCatalog app;  // the main application
    // The catalogue deliberately offers commands the table does not grant, such as set_title, exit
    // and the autostart service. Their refusal can then only come from the table and not from a
    // missing command.
    app.services = {{"window", {"show", "hide", "set_size", "set_title", "minimize"}},
                    {"process", {"restart", "exit"}},
                    {"dialog", {"message", "open", "save"}},
                    {"opener", {"open_url", "open_path"}},
                    {"autostart", {"enable", "disable", "is_enabled"}}};
    app.app_commands = {"list_tokens", "sign_file"};
    // Table and catalogue are independent: dialog|open is granted to the port-error window, but
    // this catalogue has no dialog service, so the call ends in "plugin dialog not found".
    config::CommandCatalog port_error;  // only the process add-on, no app commands
    port_error.services = {{"window", {"show"}}, {"process", {"restart"}}};

    struct Case {
        const char* command;
        const char* window;
        bool local;
        const config::CommandCatalog* known;
        const char* error;  // nullptr: admitted
    };
    // Some rows mark a boundary. "mainx" shows that a window label must match in full, and a page
    // that is not local is refused even for list_tokens. "plugin:nonsense" has no bar and is
    // refused by the table step. For a granted command the service lacks, the message carries the
    // bare name, as in "Command title not found".
    const Case cases[] = {
        {"plugin:window|show", "main", true, &app, nullptr},
        {"plugin:window|hide", "ws-popup", true, &app, nullptr},
        {"plugin:window|set_size", "port-error", true, &app, nullptr},
        {"plugin:process|restart", "main", true, &app, nullptr},
        {"plugin:dialog|message", "main", true, &app, nullptr},
        {"plugin:opener|open_url", "ws-popup", true, &app, nullptr},
        {"list_tokens", "port-error", true, &app, nullptr},
        {"plugin:window|set_title", "main", true, &app, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|minimize", "ws-popup", true, &app, "Command plugin:window|minimize not allowed by ACL"},
        {"plugin:process|exit", "main", true, &app, "Command plugin:process|exit not allowed by ACL"},
        {"plugin:autostart|enable", "main", true, &app, "Command plugin:autostart|enable not allowed by ACL"},
        {"plugin:opener|open_path", "main", true, &app, "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:window|show", "other", true, &app, "Command plugin:window|show not allowed by ACL"},
        {"plugin:window|show", "mainx", true, &app, "Command plugin:window|show not allowed by ACL"},
        {"plugin:window|show", "main", false, &app, "Command plugin:window|show not allowed by ACL"},
        {"list_tokens", "main", false, &app, "Command list_tokens not allowed by ACL"},
        {"plugin:nonsense", "main", true, &app, "Command plugin:nonsense not allowed by ACL"},
        {"no_such_command", "main", true, &app, "Command no_such_command not found"},
        {"plugin:window|title", "main", true, &app, "Command title not found"},
        {"plugin:updater|check", "main", true, &app, "plugin updater not found"},
        {"plugin:process|restart", "port-error", true, &port_error, nullptr},
        {"plugin:dialog|open", "port-error", true, &port_error, "plugin dialog not found"},
        {"list_tokens", "port-error", true, &port_error, "Command list_tokens not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.window);
        config::PageCall call{c.command, c.window, c.window, c.local, "kavrel://localhost/"};
        auto route = config::decide(table(), call, *c.known);
        if (c.error) {
            // The check must stop the test here, because error() may be read only when the result
            // holds no route.
            ASSERT_FALSE(route);
            EXPECT_EQ(route.error(), c.error);
        } else {
            // The streamed error() is evaluated only when the expectation fails, which is exactly
            // when there is an error to read.
            EXPECT_TRUE(route) << route.error();
        }
    }

    // An admitted service call is split into service and command name, and carries the scope of
    // its service. Opener has a global scope in the table; window has none, so its pointer is null
    // and callers must test it before use.
    auto opener = config::decide(table(), {"plugin:opener|open_url", "main", "main", true, ""}, app);
    ASSERT_TRUE(opener);
    EXPECT_TRUE(opener->is_service);
    EXPECT_EQ(opener->service, "opener");
    EXPECT_EQ(opener->name, "open_url");
    ASSERT_NE(opener->global_scope, nullptr);
    auto window = config::decide(table(), {"plugin:window|show", "main", "main", true, ""}, app);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->global_scope, nullptr);
}

TEST(AccessDecision, OpenerUrlScope) {
    const auto& scope = table().global_scopes.at("opener");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.org/a?b=c", true},
        {"HTTPS://example.org/", true},
        {"http://127.0.0.1:8080/", true},
        {"mailto:someone@example.org", true},
        {"tel:+97699112233", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/", false},
        {"https//example.org", false},
        {"/usr/bin/xterm", false},
        {"", false},
        {"https://example.org/\n--x", false},
        {"https://example.org/\xc2\x85x", false},       // C1: next line
        {"https://example.org/\xc2\x9bx", false},       // C1: control sequence introducer
        {"https://example.org/\xe2\x80\xa8x", false},  // line separator
        {"https://example.org/\xe2\x80\xa9x", false},  // paragraph separator
        {"https://example.org/ --x", false},
        {"https://example.org/\tx", false},
        {"https://example.org/\xc2\xa9-\xe2\x80\x94", true},  // ordinary non-ASCII text
        {"https://example.org/" + std::string(8 * 1024 - 20, 'a'), true},
        {"https://example.org/" + std::string(8 * 1024 - 19, 'a'), false},
        {"https://example.org/" + std::string(100 * 1024, 'a'), false},
    };
    for (const auto& [url, admitted] : cases) EXPECT_EQ(config::url_in_scope(scope, url), admitted) << url;
}

TEST(AccessDecision, GlobPatterns) {
    // Stars and question marks in the text are ordinary characters. In "a*b" against "a*cb" the
    // pattern's star absorbs "*c", and in "*x" against "**x" it absorbs both stars. A matcher that
    // compared literally before looking for wildcards would get such cases wrong.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"main", "main", true},        {"main", "main2", false},
        {"ws-*", "ws-popup", true},    {"*", "", true},
        {"a*b*c", "aXbYbZc", true},    {"a*b*c", "aXbYbZ", false},
        {"m?in", "main", true},        {"a*b", "a*cb", true},
        {"a*b", "a*b", true},          {"*x", "**x", true},
        {"a*", "b*", false},           {"https://*.example.org/*", "https://*.example.org/", true},
    };
    for (const auto& [pattern, text, matches] : cases)
        EXPECT_EQ(config::glob_match(pattern, text), matches) << pattern << " / " << text;
}

// A plain recursive matcher as the reference; every pattern and text of up to four
// characters over a small alphabet (holding both wildcards) must agree with it.
bool reference_glob(std::string_view p, std::string_view t) {
    // An exhausted pattern matches only exhausted text, so the match covers the whole text and not
    // just a prefix.
    if (p.empty()) return t.empty();
    // A star either stands for nothing and is dropped, or takes one character of the text and
    // stays. Each call shortens one of the two strings, so the recursion ends.
    if (p[0] == '*')
        return reference_glob(p.substr(1), t) || (!t.empty() && reference_glob(p, t.substr(1)));
    return !t.empty() && (p[0] == '?' || p[0] == t[0]) && reference_glob(p.substr(1), t.substr(1));
}

TEST(AccessDecision, GlobAgreesWithAReferenceMatcher) {
    std::vector<std::string> words{""};
    // The list grows while it is being walked, so the loop uses an index; push_back may reallocate
    // and would invalidate an iterator. Words of four characters are not extended, which gives 1 +
    // 4 + 16 + 64 + 256 = 341 words.
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i].size() < 4)
            for (char c : std::string("ab*?")) words.push_back(words[i] + c);
    // Every word serves as pattern and as text, which makes 341 * 341 = 116281 comparisons. The
    // assertion stops at the first mismatch instead of reporting thousands.
    for (const auto& pattern : words)
        for (const auto& text : words)
            ASSERT_EQ(config::glob_match(pattern, text), reference_glob(pattern, text))
                << pattern << " / " << text;
}

}  // namespace
