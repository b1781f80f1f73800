// The path service: the user's and the application's folders by name, and
// POSIX paths taken apart and put together as text. Nothing here touches the
// file system but the current folder that `resolve` starts from.
#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "shell/services.hpp"
#include "util/files.hpp"

namespace shell {
namespace {

using nlohmann::json;

// GLib owns the returned string and gives null when the user has no such folder set up; the path
// takes a copy, so nothing needs freeing here.
std::optional<std::filesystem::path> special(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return std::nullopt;
    return std::filesystem::path(dir);
}

// Joins with the filesystem library's rule: a relative `name` goes below `base`, while an absolute
// one would replace it.
std::optional<std::filesystem::path> under(const char* base, const std::string& name) {
    return std::filesystem::path(base) / name;
}

// A folder by its name, letter case ignored ("appData", "Desktop", "home").
std::optional<std::filesystem::path> folder(std::string name, const std::string& identifier) {
    // The ASCII-only form keeps the names independent of the locale; under a Turkish one the
    // ordinary conversion could turn "I" into something other than "i". `name` is a copy, so the
    // caller's spelling stays as it was for error messages.
    for (auto& c : name) c = char(g_ascii_tolower(c));
    if (name == "home") return util::home_dir();
    if (name == "desktop") return util::desktop_dir();
    if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
    if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
    if (name == "config") return std::filesystem::path(g_get_user_config_dir());
    // Both names give the same XDG folder, so a page may use either.
    if (name == "data" || name == "localdata") return std::filesystem::path(g_get_user_data_dir());
    if (name == "cache") return std::filesystem::path(g_get_user_cache_dir());
    if (name == "runtime") return std::filesystem::path(g_get_user_runtime_dir());
    if (name == "temp") return std::filesystem::path(g_get_tmp_dir());
    if (name == "font") return under(g_get_user_data_dir(), "fonts");
    if (name == "appdata" || name == "applocaldata") return util::app_data_dir(identifier);
    if (name == "applog") {
        auto data = util::app_data_dir(identifier);
        // Without a data folder there is no log folder either, and the caller reports the name as
        // unavailable.
        return data ? std::optional(*data / "logs") : std::nullopt;
    }
    if (name == "appconfig") return under(g_get_user_config_dir(), identifier);
    if (name == "appcache") return under(g_get_user_cache_dir(), identifier);
    if (name == "resource") return util::executable_dir();
    return std::nullopt;
}

// A lone "/" survives because the loop stops at one character: "a//" gives "a", "///" gives "/",
// and "" stays "".
std::string strip_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

}  // namespace

// "." and ".." worked out in the text, repeated slashes folded; a trailing
// slash is kept. "" is ".".
std::string normalize_path(std::string_view p) {
    if (p.empty()) return ".";
    // Both flags are read before the loop, which eats `p` down to nothing.
    const bool absolute = p.front() == '/', trailing = p.back() == '/';
    // The parts are views into the caller's text, which must outlive them; they are copied only
    // when `out` is built.
    std::vector<std::string_view> parts;
    while (!p.empty()) {
        auto slash = p.find('/');
        std::string_view part = p.substr(0, slash);
        // The last part has no slash after it, so the whole rest is removed; otherwise the slash
        // goes along with the part.
        p.remove_prefix(slash == std::string_view::npos ? p.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        // A ".." takes back the name before it. With none to take back it is kept in a relative
        // path and dropped in an absolute one: "a/../../x" gives "../x", "/../x" gives "/x".
        // "/a/./b//../c/" pushes a and b, drops b, pushes c and ends as "/a/c/".
        if (part != "..") parts.push_back(part);
        else if (!parts.empty() && parts.back() != "..") parts.pop_back();
        else if (!absolute) parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // A relative path can cancel itself out, as "a/.." does, and then names the current folder;
    // "a/../" ends as "./".
    if (out.empty()) out.push_back('.');
    if (trailing && out != "/") out += '/';
    return out;
}

// A later absolute path does not start over, unlike in "resolve": "a" and "/b" make "a//b", folded
// to "a/b". Empty entries are skipped, so a leading "" cannot turn the result absolute, and
// nothing but empty entries gives ".".
std::string join_paths(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& p : paths) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return normalize_path(joined);
}

// Works on the text as given, without resolving "..": "/a/b/" gives "/a", "/a" gives "/", and "a"
// or "" gives ".". The second strip is for doubled slashes, where "a//b" is first cut to "a/".
std::string dirname_of(std::string_view p) {
    std::string path = strip_trailing_slashes(p);
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return strip_trailing_slashes(std::string_view(path).substr(0, slash));
}

std::string basename_of(std::string_view p, std::string_view ext) {
    std::string path = strip_trailing_slashes(p);
    // The root has no last name, and the search below would find its slash and yield nothing
    // anyway; this states the case outright.
    if (path == "/") return "";
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // `ext` is compared with its dot if the caller gives one: "b.txt" less ".txt" is "b". A name
    // equal to `ext` is kept whole, so ".txt" does not become empty.
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    return base;
}

// Without the dot, as the dialogs' filters name extensions; "" for none and
// for names that only begin with a dot.
std::string extension_of(std::string_view p) {
    std::string base = basename_of(p, "");
    // The last dot counts: "a.tar.gz" gives "gz". A name ending in its dot, such as "a.", gives ""
    // because the cut starts at the end of the text.
    auto dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot + 1);
}

namespace {

util::Result<std::vector<std::string>> paths_arg(const json& args) {
    // For arguments that are not an object the iterator is set to the end, so one test below
    // covers both that and a missing key.
    auto it = args.is_object() ? args.find("paths") : args.end();
    if (it == args.end() || !it->is_array()) return util::fail("missing argument paths");
    std::vector<std::string> out;
    for (const auto& p : *it) {
        // One value of another type fails the whole list rather than being skipped. An empty list
        // passes: "join" then answers "." and "resolve" the current folder.
        if (!p.is_string()) return util::fail("argument paths holds a value that is not text");
        out.push_back(p.get<std::string>());
    }
    return out;
}

// A handler over the one "path" argument.
CommandHandler on_path(std::function<json(const std::string&, const json&)> fn) {
    // The handler owns `fn` and answers before it returns. `fn` also gets the full arguments, so
    // that "basename" can read its optional "ext".
    return [fn = std::move(fn)](const Invocation& call, Reply reply) {
        auto path = need_text(call.args, "path");
        if (!path) return reply.error(path.error());
        reply.ok(fn(*path, call.args));
    };
}

}  // namespace

Service path_service(const config::ApplicationContext& context) {
    return {
        {"resolve_directory", [identifier = context.settings.identifier](const Invocation& call, Reply reply) {
             auto name = need_text(call.args, "directory");
             if (!name) return reply.error(name.error());
             auto dir = folder(*name, identifier);
             // Covers both an unknown name and a folder this user has not set up.
             if (!dir) return reply.error("no folder " + *name + " on this system");
             auto rest = text_arg(call.args, "path").value_or("");
             // The folder alone is returned as it stands; with a rest it goes through
             // `join_paths`, so a rest of "/x" still lands below the folder.
             reply.ok(rest.empty() ? dir->string() : join_paths({dir->string(), rest}));
         }},
        {"resolve", [](const Invocation& call, Reply reply) {
             auto paths = paths_arg(call.args);
             if (!paths) return reply.error(paths.error());
             // With an error code the call yields an empty path on failure, such as a deleted
             // current folder, instead of throwing.
             std::error_code ec;
             std::string resolved = std::filesystem::current_path(ec).string();
             for (const auto& p : *paths) {
                 if (p.empty()) continue;
                 // An absolute entry discards what came before. From "/home/u", the list "a",
                 // "/b", "../c" builds "/b/../c", answered as "/c".
                 resolved = p.front() == '/' ? p : resolved + "/" + p;
             }
             reply.ok(strip_trailing_slashes(normalize_path(resolved)));
         }},
        {"normalize", on_path([](const std::string& p, const json&) { return json(normalize_path(p)); })},
        {"join", [](const Invocation& call, Reply reply) {
             auto paths = paths_arg(call.args);
             paths ? reply.ok(join_paths(*paths)) : reply.error(paths.error());
         }},
        {"dirname", on_path([](const std::string& p, const json&) { return json(dirname_of(p)); })},
        {"basename", on_path([](const std::string& p, const json& args) {
             return json(basename_of(p, text_arg(args, "ext").value_or("")));
         })},
        {"extname", on_path([](const std::string& p, const json&) { return json(extension_of(p)); })},
        {"is_absolute", on_path([](const std::string& p, const json&) { return json(p.starts_with('/')); })},
    };
}

}  // namespace shell
