// The application's whole configuration: fixed when the program is built,
// read only. `build_application_context` hands it to the platform layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace app_config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  int version_major, version_minor, version_patch;
  std::string_view identifier;
};

struct WindowSettings {
  std::string_view label;
  std::string_view url;  // the page, from the embedded assets
  std::string_view title;
  int width, height;  // inner size in logical pixels, fitted to a smaller screen
  bool centered, resizable, maximizable, minimizable, closable;
  bool fullscreen, maximized, focused, visible, decorations, shadow, transparent;
  bool always_on_top, always_on_bottom, visible_on_all_workspaces, content_protected, skip_taskbar;
  bool drag_drop, incognito, zoom_hotkeys, browser_extensions, use_https_scheme, javascript;
};

struct Security {
  std::string_view content_security_policy;  // empty: none
  bool freeze_prototype;
  bool asset_protocol;
  bool isolation;
};

struct Build {
  std::string_view dev_url;        // only development builds load from it
  std::string_view frontend_dist;  // the page's built files, relative to the sources
};

struct Bundle {
  bool active;
  std::array<std::string_view, 5> icons;
  std::array<std::string_view, 1> external_bin;
};

struct Updater {
  std::string_view endpoint;  // {{target}}, {{arch}}, {{current_version}} filled in by the updater
  std::string_view pubkey;    // base64 of a two-line minisign public key
  // The address and key are placeholders until whoever publishes builds
  // sets them: the updater then asks no server (and looks up no host).
  bool placeholder;
};

struct Package {
  std::string_view name, version, author, description, source_name;
};

struct Icon {
  int width, height;
  const std::uint8_t* rgba;  // straight RGBA, rows top to bottom
  std::size_t size;
};

struct AppConfig {
  Identity identity;
  WindowSettings window;
  Security security;
  Build build;
  Bundle bundle;
  Updater updater;
  Package package;
  Icon icon;
};

// The one configuration record.
const AppConfig& config();

}  // namespace app_config
