#pragma once
// The one built-in value the shell starts from: identity and version, the
// windows, the add-ons' settings, the access tables and the asset store.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/access.hpp"
#include "config/assets.hpp"
#include "config/install_settings.hpp"
#include "config/permissions.hpp"
#include "util/version.hpp"

namespace config {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string text() const;
};

struct PackageIdentity {
    std::string name = "KavrelKey";
    SemVer version{util::kVersionMajor, util::kVersionMinor, util::kVersionPatch};
    std::string authors = "Kavrel";
    std::string description = "KavrelKey Digital Signature Client";
    std::string package_name = "kavrelkey";
};

struct WindowSpec {
    std::string label;
    std::string page = "index.html";
    std::string title = "KavrelKey";
    int width = 0, height = 0;  // logical pixels
    bool visible = false;
    bool centred = true;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = true;
    bool decorated = true;
    bool focus_on_show = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct ApplicationSettings {
    std::string product_name = "KavrelKey";
    std::string version{util::kVersion};
    std::string identifier;
    std::vector<WindowSpec> windows;  // "main" first, then "ws-popup"
    std::vector<std::string> bundle_icons;
    std::map<std::string, nlohmann::json> addon_settings;  // "updater"
};

// 32 x 32 pixels, 8-bit RGBA, rows from the top.
struct RgbaIcon {
    static constexpr int kSize = 32;
    std::array<std::uint8_t, kSize * kSize * 4> pixels{};
};

struct ApplicationContext {
    ApplicationSettings settings;
    PackageIdentity package;
    RgbaIcon default_window_icon;
    PermissionCatalogue permissions;
    AccessTable access;
    AssetStore assets;

    const WindowSpec* window(std::string_view label) const;
};

// The origin the shell serves its pages from.
inline constexpr std::string_view kPageScheme = "kavrel";
inline constexpr std::string_view kPageOrigin = "kavrel://localhost";

// Builds the context; `install` supplies the identifier and the updater's
// endpoint and public key.
ApplicationContext build_application_context(AssetStore assets, const InstallSettings& install);

// The two configured windows.
std::vector<WindowSpec> configured_windows();

// Our mark: a blue rounded square with a white key-shaped stroke.
RgbaIcon draw_window_icon();

}  // namespace config
