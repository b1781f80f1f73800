#pragma once
// The access table: which shell commands ("plugin:<service>|<command>") each
// window may call, resolved from the windows' grants out of the permission
// catalogue, and the one decision every call from a page passes.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.hpp"
#include "util/result.hpp"

namespace config {

enum class PageContext { Local, Remote };

struct AllowEntry {
    PageContext context = PageContext::Local;
    std::string remote_url_pattern;  // only for Remote entries
    std::vector<std::string> windows;   // shell-style label patterns
    std::vector<std::string> webviews;  // shell-style label patterns
    std::optional<std::uint64_t> scope_key;
    bool operator==(const AllowEntry&) const = default;
};

struct AccessTable {
    std::map<std::string, std::vector<AllowEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<AllowEntry>, std::less<>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;  // by manifest key
    bool app_commands_under_table = false;
};

// The grant of the application's windows.
struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> grants;  // qualified references into the catalogue
};
const Capability& window_capability();

// Resolves a capability into the access table (local pages only).
AccessTable resolve_access_table(const PermissionCatalogue& catalogue,
                                 const Capability& capability);

// "plugin:" + service + "|" + command; the shell's own services drop "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

// Shell-style wildcard match ('*' any run, '?' one character).
bool glob_match(std::string_view pattern, std::string_view text);

// What the running application can carry out.
struct CommandCatalog {
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> services;
    std::set<std::string, std::less<>> app_commands;
};

// One call from a page.
struct PageCall {
    std::string_view command;  // "plugin:window|show" or "list_tokens"
    std::string_view window;   // label of the hosting window
    std::string_view webview;  // label of the web view
    bool local_page = false;   // served from the application's own origin
    std::string_view page_url;
};

// Where an admitted call goes.
struct Route {
    bool is_service = false;
    std::string service;  // for service calls
    std::string name;     // command name within the service, or the app command
    const Scope* global_scope = nullptr;  // the service's scope, if any
};

// The decision every page call passes: the access table first, then whether
// the service or command exists. Errors are the texts the page receives:
// "Command {} not allowed by ACL", "plugin {} not found", "Command {} not found".
util::Result<Route> decide(const AccessTable& table, const PageCall& call,
                           const CommandCatalog& known);

// The longest URL handed to the desktop's handler.
inline constexpr std::size_t kMaxOpenedUrl = 8 * 1024;

// Whether a URL may reach the desktop's default handler at all: at most
// kMaxOpenedUrl bytes, and no controls (C0, C1, DEL), spaces or U+2028/U+2029,
// which a handler could take as a break between arguments or lines. Every path
// that hands a page's URL to the desktop asks this first.
bool url_safe_to_open(std::string_view url);

// Whether a URL is admitted by a scope of {"url": pattern} entries; a URL that
// is not url_safe_to_open never is.
bool url_in_scope(const Scope& scope, std::string_view url);

}  // namespace config
