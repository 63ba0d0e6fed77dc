// The record the page framework is started with: the built-in configuration, the embedded front end, the default
// window icon, the package information and the command permissions. Built once per process, before the
// application exists, and only read afterwards. Nothing in it comes from disk, the environment or the settings.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui_config/command_access.h"
#include "ui_config/embedded_assets.h"

namespace murmia::ui_config {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct SecurityConfig {
  std::vector<CspDirective> csp;
  bool framework_csp_additions = true;  // script hashes and nonces are added per page
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_scope;  // globs with "$APPDATA" and "$HOME"
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  bool tray_icon_configured = false;
  bool with_global_object = false;
};

struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionManifest {
  std::map<std::string, Permission> permissions;  // keyed by identifier
};

struct StartupContext {
  BuiltInConfig config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package_info;
  std::map<std::string, PermissionManifest> manifests;  // "__app-acl__" and the framework's
  CommandAccessTable access;
};

// The configuration constants.
BuiltInConfig built_in_config();
// The policy text: directives in order, "; " between them, sources separated by single spaces.
std::string content_security_policy(const std::vector<CspDirective>& directives);
// The application's own manifest: one "allow-" and one "deny-" permission per command.
PermissionManifest app_permission_manifest();
// "1.2.3", with optional "-pre" and "+build"; none when the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Builds the record; the shell calls it once, on the context thread.
StartupContext build_generated_context(EmbeddedAssets assets);

// Runs build_generated_context on a thread with an 8 MiB stack and waits for it. A failure there is fatal: the
// process ends with status 101 after one line on standard error.
StartupContext build_startup_context(EmbeddedAssets assets);

// The size the default window icon is made at (the system's standard icon size).
inline constexpr int default_icon_metric = 32;

// Colour and mask pixels of an icon as the system hands them over: blue-green-red-alpha, top row first.
struct IconBitmaps {
  std::vector<std::uint8_t> color;  // empty: a monochrome icon
  std::optional<std::vector<std::uint8_t>> mask;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t color_rows = 0;  // rows the pixel read copied
};

// Turns the icon's bitmaps into RGBA: the mask decides transparency when no pixel carries alpha, then the first
// and third byte of each pixel are swapped.
std::expected<RgbaImage, std::string> icon_to_rgba(const IconBitmaps& icon);
// Loads the program icon (a PNG) at the standard size as the system would hand its bitmaps over.
std::expected<IconBitmaps, std::string> load_icon_bitmaps(std::span<const unsigned char> png, int width, int height);

}  // namespace murmia::ui_config
