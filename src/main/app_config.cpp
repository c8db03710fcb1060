/*
 * Holds the application's settings and window icon as compile-time constants and hands them out by
 * reference through config(). Nothing is loaded or computed at run time, so there is no start-up
 * order to respect and any thread may read the record without a lock.
 */
#include "main/app_config.hpp"

namespace app_config {

namespace {

constexpr std::uint8_t kIcon[] = {
#include "../../icons/window_icon_rgba.inc"
};
// Four bytes per pixel at 32 by 32 make 4096; an icon file of another size stops the build here
// instead of disagreeing with the width and height given below.
static_assert(sizeof kIcon == 32 * 32 * 4);

// The version appears three times, as identity text, as three numbers and as package text, and
// nothing checks that they agree, so change them together. Designated initialisers must follow the
// declaration order of the structs. The icon list has room for five names: a sixth fails to
// compile, while a shorter list leaves empty views at its end.
constexpr AppConfig kConfig{
    .identity = {.product_name = "Korvel",
                 .version = "0.2.34",
                 .version_major = 0,
                 .version_minor = 2,
                 .version_patch = 34,
                 .identifier = "in.dravel.korvel"},
    .window = {.label = "main",
               .url = "index.html",
               .title = "Korvel",
               .width = 2500,
               .height = 1800,
               .centered = false,
               .resizable = true,
               .maximizable = true,
               .minimizable = true,
               .closable = true,
               .fullscreen = false,
               .maximized = false,
               .focused = true,
               .visible = true,
               .decorations = true,
               .shadow = true,
               .transparent = false,
               .always_on_top = false,
               .always_on_bottom = false,
               .visible_on_all_workspaces = false,
               .content_protected = false,
               .skip_taskbar = false,
               .drag_drop = true,
               .incognito = false,
               .zoom_hotkeys = false,
               .browser_extensions = false,
               .use_https_scheme = false,
               .javascript = true},
    .security = {.content_security_policy = "", .freeze_prototype = false, .asset_protocol = false, .isolation = false},
    .build = {.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"},
    .bundle = {.active = true,
               .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"},
               .external_bin = {"binaries/image-processing/image_base64"}},
    .updater =
        {.endpoint = "https://updates.korvel.dravel.in/{{target}}/{{arch}}/{{current_version}}",
         .pubkey =
             "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQxNkM0NDJFNzNCMzg1NDkKUldSSmhiTnpMa1JzUVhqWEJvSjRrOXZIeEN0UllKS3JmOFBTN1pXRWFxZmpBQjcxcXNZbVZSK2sK",
         .placeholder = true},
    .package = {.name = "Korvel",
                .version = "0.2.34",
                .author = "Korvel developers",
                .description = "A photo-library manager",
                .source_name = "Korvel"},
    .icon = {.width = 32, .height = 32, .rgba = kIcon, .size = sizeof kIcon},
};

}  // namespace

// The reference stays valid for the whole run.
const AppConfig& config() { return kConfig; }

}  // namespace app_config
