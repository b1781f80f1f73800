/*
 * Builds the application context from a set of install settings and checks what the rest of the
 * program reads from it: package identity, updater settings, the two configured windows, the
 * window icon and the resolved permissions.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "util/version.hpp"

namespace {

TEST(ApplicationContext, IdentityWindowsAndAddOnSettings) {
    config::InstallSettings install;
    install.identifier = "mn.example.kavrelkey";
    install.update_endpoint = "https://files.example/kk/client/update/latest.json";
    install.update_pubkey = "UFVCS0VZ";
    auto ctx = config::build_application_context({}, install);

    EXPECT_EQ(ctx.package.name, "KavrelKey");
    EXPECT_EQ(ctx.package.version.text(), std::string(util::kVersion));
    EXPECT_EQ(ctx.settings.version, std::string(util::kVersion));
    EXPECT_EQ(ctx.settings.identifier, "mn.example.kavrelkey");
    // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
    // as a string. Endpoint and key come from the install settings above; the install mode is
    // added by the builder.
    EXPECT_EQ(ctx.settings.addon_settings.at("updater").dump(),
              R"({"endpoints":["https://files.example/kk/client/update/latest.json"],)"
              R"("pubkey":"UFVCS0VZ","windows":{"installMode":"passive"}})");

    ASSERT_EQ(ctx.settings.windows.size(), 2u);
    const auto& main = ctx.settings.windows[0];
    const auto& popup = ctx.settings.windows[1];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(popup.label, "ws-popup");
    // Comparing addresses shows that window() returns a pointer into settings.windows and not to a
    // copy. An unknown label gives null: port-error is named in the access table but is not among
    // the configured windows.
    EXPECT_EQ(ctx.window("ws-popup"), &popup);
    EXPECT_EQ(ctx.window("port-error"), nullptr);
    EXPECT_EQ(std::tuple(main.width, main.height), std::tuple(380, 500));
    EXPECT_EQ(std::tuple(popup.width, popup.height), std::tuple(380, 540));
    for (const auto* w : {&main, &popup}) {
        EXPECT_EQ(w->page, "index.html");
        EXPECT_EQ(w->title, "KavrelKey");
        EXPECT_FALSE(w->visible);
        EXPECT_TRUE(w->centred);
        EXPECT_FALSE(w->resizable || w->maximizable || w->minimizable);
        EXPECT_TRUE(w->closable && w->decorated);
    }
    EXPECT_FALSE(main.always_on_top || main.skip_taskbar);
    EXPECT_TRUE(popup.always_on_top && popup.skip_taskbar);

    // The icon is 32 by 32 pixels with 4 bytes each, 4096 in total. The alpha byte of row 16,
    // column 2 is at (16 * 32 + 2) * 4 + 3 = 2059, and that of the top left corner is at 3.
    EXPECT_EQ(ctx.default_window_icon.pixels.size(), 4096u);
    // Opaque inside, transparent in the rounded corners.
    EXPECT_EQ(ctx.default_window_icon.pixels[(16 * 32 + 2) * 4 + 3], 255);
    EXPECT_EQ(ctx.default_window_icon.pixels[3], 0);
    EXPECT_EQ(ctx.access.allowed.size(), 125u);
    EXPECT_EQ(ctx.permissions.size(), 16u);
}

}  // namespace
