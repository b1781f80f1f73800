/*
 * Decides which commands a page may call and which URLs a scope admits. resolve_access_table
 * expands the grants into maps from command key to the entries that allow or deny it, and decide
 * checks a call against them: denials first, then permission, then whether the command exists. The
 * Route of a service call points into the table's global scopes, so the table must outlive the
 * route and stay unchanged. url_in_scope reads such a scope, and there too a denial wins.
 */
#include "config/access.hpp"

#include <algorithm>
#include <cctype>

namespace config {

// entry_matches treats these labels as glob patterns, so a "*" in one would extend every grant
// below to more windows.
const Capability& window_capability() {
    static const Capability capability{
        {"main", "ws-popup", "port-error"},
        {"core:default", "core:window:allow-center", "core:window:allow-close",
         "core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
         "core:window:allow-set-position", "core:window:allow-set-size", "dialog:default",
         "notification:default", "opener:default", "updater:default", "process:allow-restart"}};
    return capability;
}

// "core:window" with "show" gives "plugin:window|show", while "dialog" with "open" gives
// "plugin:dialog|open". The result must equal the command text a page sends, because decide looks
// that text up unchanged.
std::string command_key(std::string_view manifest_key, std::string_view command) {
    if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
    return "plugin:" + std::string(manifest_key) + "|" + std::string(command);
}

AccessTable resolve_access_table(const PermissionCatalogue& catalogue,
                                 const Capability& capability) {
    // One entry serves all grants. Its context stays Local and its webviews stay empty, so it
    // matches by window label alone.
    AllowEntry entry;
    entry.windows = capability.windows;
    std::sort(entry.windows.begin(), entry.windows.end());

    AccessTable table;
    for (const auto& grant : capability.grants) {
        for (const auto& reached : expand(catalogue, grant)) {
            for (const auto& command : reached.permission->allowed_commands) {
                auto& entries = table.allowed[command_key(reached.manifest, command)];
                // Several permissions may reach the same command; the entry is then stored once
                // under that key.
                if (std::find(entries.begin(), entries.end(), entry) == entries.end())
                    entries.push_back(entry);
            }
            for (const auto& command : reached.permission->denied_commands) {
                auto& entries = table.denied[command_key(reached.manifest, command)];
                if (std::find(entries.begin(), entries.end(), entry) == entries.end())
                    entries.push_back(entry);
            }
            // Scopes add up per manifest, not per command: a deny entry brought by one permission
            // also limits the URLs that another allows.
            if (const auto& scope = reached.permission->scope) {
                auto& global = table.global_scopes[reached.manifest];
                global.allow.insert(global.allow.end(), scope->allow.begin(), scope->allow.end());
                global.deny.insert(global.deny.end(), scope->deny.begin(), scope->deny.end());
            }
        }
    }
    return table;
}

// Remembers only the latest "*". On a mismatch that star takes one more byte and matching restarts
// just behind it. With "a*c" and "abcc" the star first takes "b", the "c" then matches too early,
// and the star grows to "bc" so that the last "c" fits. A star also runs across "/" and ".".
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A "*" in the pattern is always a wildcard, even when the text holds a "*" too:
        // taking it as a literal would leave no position to retry from.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p, ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Only trailing stars may be left once the text is used up: "ab*" matches "ab", "ab?" does
    // not.
    return p == pattern.size();
}

namespace {

// The page's context must fit first; after that a matching window label or a matching web view
// label is enough. An empty pattern list matches nothing.
bool entry_matches(const AllowEntry& entry, const PageCall& call) {
    bool context_ok = entry.context == PageContext::Local
                          ? call.local_page
                          : !call.local_page && glob_match(entry.remote_url_pattern, call.page_url);
    if (!context_ok) return false;
    auto label_matches = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, label); });
    };
    return label_matches(entry.windows, call.window) || label_matches(entry.webviews, call.webview);
}

bool any_entry_matches(const std::map<std::string, std::vector<AllowEntry>, std::less<>>& map,
                       std::string_view command, const PageCall& call) {
    auto it = map.find(command);
    if (it == map.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const AllowEntry& e) { return entry_matches(e, call); });
}

// Undoes the prefix removal of command_key, since global_scopes is filed by manifest: "window"
// becomes "core:window", "opener" stays. A core service left out of this set would get a Route
// without its scope.
std::string manifest_of_service(std::string_view service) {
    static const std::set<std::string, std::less<>> core = {
        "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};
    return core.contains(service) ? "core:" + std::string(service) : std::string(service);
}

}  // namespace

util::Result<Route> decide(const AccessTable& table, const PageCall& call,
                           const CommandCatalog& known) {
    auto refused = [&] {
        return util::fail("Command " + std::string(call.command) + " not allowed by ACL");
    };
    // Comes before the local-page shortcut below, so that a deny entry also stops an application
    // command.
    if (any_entry_matches(table.denied, call.command, call)) return refused();

    constexpr std::string_view prefix = "plugin:";
    if (!call.command.starts_with(prefix)) {
        // While app_commands_under_table is false, a local page needs no entry for an application
        // command; a remote page needs one in either case.
        bool admitted = (call.local_page && !table.app_commands_under_table) ||
                        any_entry_matches(table.allowed, call.command, call);
        if (!admitted) return refused();
        // Existence is tested after admission, so a caller without permission gets the same text
        // whether the command exists or not.
        if (!known.app_commands.contains(call.command))
            return util::fail("Command " + std::string(call.command) + " not found");
        return Route{false, {}, std::string(call.command), nullptr};
    }

    if (!any_entry_matches(table.allowed, call.command, call)) return refused();
    std::string_view rest = call.command.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return refused();  // no such key can be allowed
    std::string_view service = rest.substr(0, bar), name = rest.substr(bar + 1);

    auto svc = known.services.find(service);
    if (svc == known.services.end()) return util::fail("plugin " + std::string(service) + " not found");
    if (!svc->second.contains(name))
        return util::fail("Command " + std::string(name) + " not found");

    // Stays null when no permission of this service brought a scope.
    const Scope* scope = nullptr;
    if (auto g = table.global_scopes.find(manifest_of_service(service));
        g != table.global_scopes.end())
        scope = &g->second;
    return Route{true, std::string(service), std::string(name), scope};
}

namespace {

// Characters a desktop handler could take as a break between arguments or
// lines: C0 and C1 controls, DEL, the space, and U+2028/U+2029.
bool has_unsafe_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Bytes past the end count as 0, which fits none of the sequences below, so the look-ahead
        // stays inside the text.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c <= 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;                    // U+0080..U+009F
        if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) return true;  // U+2028, U+2029
    }
    return false;
}

}  // namespace

bool url_safe_to_open(std::string_view url) {
    return url.size() <= kMaxOpenedUrl && !has_unsafe_character(url);
}

bool url_in_scope(const Scope& scope, std::string_view url) {
    // Schemes are case-insensitive; the rest of the URL is compared as written.
    std::string normalised(url);
    auto colon = normalised.find(':');
    if (colon == std::string::npos) return false;
    std::transform(normalised.begin(), normalised.begin() + colon, normalised.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (!url_safe_to_open(url)) return false;
    // An entry that is not an object with a "url" string matches nothing: it neither denies nor
    // admits.
    auto matches = [&](const nlohmann::json& entry) {
        return entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
               glob_match(entry["url"].get<std::string>(), normalised);
    };
    // A URL on both lists is refused, and so is one on neither.
    if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
    return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

}  // namespace config
