#pragma once
// The permission catalogue of the shell's services and add-ons: for every
// manifest its permissions ("allow-x" / "deny-x" per command, plus a few
// aliases) and its default set. Windows are granted references into it; the
// access table (access.hpp) is what those grants resolve to.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

// A scope narrows what an allowed command may act on (the opener's URLs).
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
    bool operator==(const Scope&) const = default;
};

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<Scope> scope;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // A permission or set of the same manifest ("allow-open-url"), or a
    // qualified reference "<manifest key>:<identifier>" ("core:app:default").
    std::vector<std::string> members;
};

struct Manifest {
    PermissionSet default_set;
    std::map<std::string, Permission> permissions;     // by identifier, byte order
    std::map<std::string, PermissionSet> permission_sets;  // none beyond "default"
};

using PermissionCatalogue = std::map<std::string, Manifest>;  // by manifest key

// The 16 manifests: "core", the nine "core:*" services and six add-ons.
PermissionCatalogue build_permission_catalogue();

// Splits a qualified reference at its last ':' into manifest key and identifier.
struct Reference {
    std::string manifest;
    std::string identifier;
};
std::optional<Reference> split_reference(const std::string& qualified);

// "set_icon" -> "set-icon"
std::string kebab(std::string command);

// What a reference grants once its sets are expanded: the permissions it
// reaches, each with the manifest it belongs to.
struct ReachedPermission {
    std::string manifest;
    const Permission* permission;
};
std::vector<ReachedPermission> expand(const PermissionCatalogue& catalogue,
                                      const std::string& qualified_reference);

}  // namespace config
