/*
 * Assembles the record the application starts from and treats an unusable built-in address or
 * version as fatal. build_startup_context runs build_generated_context on its own thread and waits
 * for it. That function takes the constants from built_in_config, checks them, converts the
 * program icon and fills in the command permissions. The icon passes through load_icon_bitmaps and
 * then icon_to_rgba, and an error reported there costs only the icon.
 */
#include "ui_config/startup_context.h"

#include <png.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>

#include "platform/build_info.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "platform/thread.h"
#include "ui_config/command_names.h"

namespace murmia::ui_config {
namespace {

constexpr std::string_view log_target = "murmia_lib";
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The release manifest and the key that verifies update packages (a minisign public-key file, base64).
constexpr std::string_view updater_endpoint =
    "https://github.com/murmia/murmia-desktop/releases/latest/download/latest.json";
constexpr std::string_view updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUY4QTFBNzVENTlFMEM3QgpSV1I3REo3VmRScUtyeWgrcDVPRm5CZVBW"
    "Vkk5cm9jUEpwTjBhbEdGcFFHSnVFV2dyZ0FOVVlJQQo=";

// Reads a plain decimal number. Empty text and leading zeros are refused, so "0" passes and "01"
// does not; out may hold a partial value after a failure.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The bound leaves room for a further digit of 9, so the multiplication and addition below
    // cannot wrap.
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Accepts dot-separated parts of ASCII letters, digits and hyphens, none of them empty: "rc.1"
// passes, "rc..1" and "rc." do not.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A built-in text that does not parse is a fault of the program itself.
[[noreturn]] void fatal_parse(std::string_view what, std::string_view text) {
  platform::panic(fmt::format("failed to parse built-in {} {:?}", what, text));
}

void check_dev_url(std::string_view url) {
  // Only the scheme and a host are needed to tell the address is usable.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || url.size() <= scheme_end + 3) {
    fatal_parse("development server address", url);
  }
}

}  // namespace

BuiltInConfig built_in_config() {
  BuiltInConfig c;
  c.product_name = "Murmia";
  c.version = std::string(platform::program_version);
  c.identifier = "com.murmia.desktop";

  WindowConfig main;
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.title = "Murmia";
  main.width = 960;
  main.height = 680;
  main.min_width = 720;
  main.min_height = 520;
  main.center = true;
  main.visible = false;
  main.decorations = false;
  c.windows.push_back(main);

  c.security.csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"media-src", {"'self'", "asset:", "http://asset.localhost", "https://asset.localhost", "blob:", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src", {"ipc:", "http://ipc.localhost", "https://ipc.localhost"}},
  };
  // resolve_asset_scope later fills in the leading placeholder and drops the last two entries
  // outside test runs.
  c.security.asset_scope = {
      "$APPDATA/Murmia/audio/**",
      "$HOME/AppData/Roaming/Murmia/audio/**",
      "$APPDATA/com.murmia.desktop/audio/**",
      "$HOME/AppData/Roaming/com.murmia.desktop/audio/**",
      "$APPDATA/MurmiaPerf/audio/**",
      "$APPDATA/MurmiaPerf-*/audio/**",
  };
  c.build.dev_url = "http://localhost:1420/";
  c.build.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {std::string(updater_endpoint)};
  c.updater.pubkey = std::string(updater_pubkey);
  return c;
}

// The separator goes in front of each directive but the first, as in "default-src 'self';
// script-src 'self' 'wasm-unsafe-eval'". A directive without sources is its name alone.
std::string content_security_policy(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const CspDirective& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Goes through the command list once per prefix, so 64 commands give 128 permissions.
// "get_settings" yields "allow-get-settings" and "deny-get-settings"; only the identifier gets
// hyphens, while the command lists keep the wire name.
PermissionManifest app_permission_manifest() {
  PermissionManifest m;
  for (std::string_view kind : {"allow-", "deny-"}) {
    for (std::string_view name : command_names) {
      std::string id(kind);
      for (char ch : name) id += ch == '_' ? '-' : ch;
      Permission p;
      p.identifier = id;
      if (kind == "allow-") {
        p.allowed_commands = {std::string(name)};
      } else {
        p.denied_commands = {std::string(name)};
      }
      m.permissions.emplace(id, std::move(p));
    }
  }
  return m;
}

// Build metadata is cut off first because it may contain hyphens, then the pre-release because it
// may contain dots. "1.2.3-rc.1+a-b" gives build "a-b", pre-release "rc.1" and then 1, 2 and 3.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata)) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::expected<RgbaImage, std::string> icon_to_rgba(const IconBitmaps& icon) {
  if (icon.color.empty()) return std::unexpected("monochrome icons are not supported");
  // Fewer rows than the height would mean an incomplete picture, so a partial read is an error.
  if (icon.color_rows != icon.height) {
    return std::unexpected(fmt::format("GetDIBits copied {} of {} scan lines", icon.color_rows, icon.height));
  }
  RgbaImage out;
  out.width = icon.width;
  out.height = icon.height;
  out.rgba = icon.color;
  std::size_t pixels = out.rgba.size() / 4;
  bool has_alpha = false;
  for (std::size_t i = 0; i < pixels; ++i) has_alpha |= out.rgba[i * 4 + 3] != 0;
  // The mask counts only when every alpha byte is zero: a zero mask byte means opaque, any other
  // transparent. Without a mask such an icon stays fully transparent.
  if (!has_alpha && icon.mask) {
    std::size_t both = std::min(pixels, icon.mask->size() / 4);
    for (std::size_t i = 0; i < both; ++i) out.rgba[i * 4 + 3] = (*icon.mask)[i * 4] == 0 ? 255 : 0;
  }
  // Blue and red trade places: bytes 10, 20, 30, 255 become 30, 20, 10, 255.
  for (std::size_t i = 0; i < pixels; ++i) std::swap(out.rgba[i * 4], out.rgba[i * 4 + 2]);
  return out;
}

std::expected<IconBitmaps, std::string> load_icon_bitmaps(std::span<const unsigned char> png, int width, int height) {
  // A size of zero or less means the standard 32.
  if (width <= 0) width = default_icon_metric;
  if (height <= 0) height = default_icon_metric;
  if (png.empty()) return std::unexpected("The specified resource name cannot be found in the image file.");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::unexpected(fmt::format("icon resource could not be read: {}", image.message));
  }
  // The format has to be set between the two read calls, since both the buffer size below and the
  // decoded layout depend on it. BGRA is the byte order IconBitmaps promises.
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> source(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, source.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(fmt::format("icon resource could not be read: {}", message));
  }
  IconBitmaps icon;
  icon.width = static_cast<std::uint32_t>(width);
  icon.height = static_cast<std::uint32_t>(height);
  icon.color.resize(std::size_t(width) * std::size_t(height) * 4);
  icon.mask.emplace(icon.color.size(), 0);
  // The resource is scaled to the asked size the way the system picks pixels: nearest neighbour.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer division keeps sx below the source width. Scaling 128 columns to 32, x = 5 reads
      // column 20 and x = 31 reads column 124.
      std::size_t sx = std::size_t(x) * image.width / std::size_t(width);
      std::size_t sy = std::size_t(y) * image.height / std::size_t(height);
      const std::uint8_t* s = &source[(sy * image.width + sx) * 4];
      std::uint8_t* d = &icon.color[(std::size_t(y) * width + x) * 4];
      std::copy(s, s + 4, d);
      // Set where the source pixel is fully transparent, which is how icon_to_rgba reads the mask.
      std::uint8_t m = s[3] == 0 ? 0xff : 0x00;
      std::fill_n(&(*icon.mask)[(std::size_t(y) * width + x) * 4], 3, m);
    }
  }
  icon.color_rows = icon.height;
  return icon;
}

StartupContext build_generated_context(EmbeddedAssets assets) {
  StartupContext ctx;
  ctx.config = built_in_config();
  check_dev_url(ctx.config.build.dev_url);
  ctx.assets = AssetTable(assets);

  auto bitmaps = load_icon_bitmaps(assets.program_icon_png, default_icon_metric, default_icon_metric);
  // A load error is carried over unchanged, so both steps end in the same warning below.
  std::expected<RgbaImage, std::string> icon =
      bitmaps ? icon_to_rgba(*bitmaps) : std::expected<RgbaImage, std::string>(std::unexpected(bitmaps.error()));
  if (icon) {
    ctx.default_window_icon = std::move(*icon);
  } else {
    log::warn(log_target, "failed to load the default window icon from the application icon resource: {}",
              icon.error());
  }

  // Unlike the icon, the version is required: package_info holds its parsed form.
  auto version = parse_semantic_version(ctx.config.version);
  if (!version) fatal_parse("package version", ctx.config.version);
  ctx.package_info = {"Murmia", *version, "Murmia", "Windows voice dictation with bounded OpenRouter retries",
                      "murmia"};

  ctx.manifests.emplace("__app-acl__", app_permission_manifest());
  ctx.access = resolve_access_table(window_capabilities());
  return ctx;
}

StartupContext build_startup_context(EmbeddedAssets assets) {
  auto thread = platform::spawn(platform::ThreadOptions{"build-context", context_stack_bytes},
                                [assets] { return build_generated_context(assets); });
  if (!thread) platform::panic("unable to create thread with 8MiB stack");
  auto built = thread->join();
  if (!built) {
    std::fputs("the application context panicked while it was being created\n", stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed by hand first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*built);
}

}  // namespace murmia::ui_config
