/*
 * Gathers what the page host needs: asset and access callbacks, the content policy, the audio-file
 * scope and the start-up scripts. page_host_options does the assembly. It copies fixed parts out
 * of the start-up context and wraps lookups in callbacks that share ownership of it, so the
 * context lives as long as any of them. The other functions feed it with resolved folders and
 * globs, the locale script and a check that walks a JSON command body for errors.
 */
#include "ui_config/page_serving.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "json/text_reader.h"
#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/webview_window.h"

namespace murmia::ui_config {

std::optional<ScopeFolders> system_scope_folders() {
  auto data = platform::app_data_dir("Murmia");
  auto home = platform::env("HOME");
  if (!data || !home) return std::nullopt;
  return ScopeFolders{data->parent_path(), *home};
}

std::vector<std::string> resolve_asset_scope(const std::vector<std::string>& globs, const ScopeFolders& folders,
                                             bool test_switch) {
  std::vector<std::string> out;
  for (const std::string& glob : globs) {
    if (!test_switch && glob.find("MurmiaPerf") != std::string::npos) continue;
    std::string resolved = glob;
    if (resolved.starts_with("$APPDATA/")) {
      resolved = platform::generic_path_text(folders.appdata) + resolved.substr(8);
    } else if (resolved.starts_with("$HOME/")) {
      resolved = platform::generic_path_text(folders.home) + resolved.substr(5);
    } else {
      // A glob that starts with neither placeholder is dropped, not passed on as written.
      continue;
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

namespace {

// Walks a value without keeping it; the reader refuses nesting past its limit before going deeper.
json::Decoded<void> walk(json::Source& source) {
  auto kind = source.peek();
  if (!kind) return json::decode_failure(std::move(kind.error()));
  switch (*kind) {
    case json::Kind::object: {
      if (auto ok = source.begin_object(); !ok) return ok;
      for (;;) {
        auto key = source.next_key();
        if (!key) return json::decode_failure(std::move(key.error()));
        // No key means the object has ended; otherwise its value must be walked before the next
        // key is asked for.
        if (!*key) return {};
        if (auto ok = walk(source); !ok) return ok;
      }
    }
    case json::Kind::array: {
      if (auto ok = source.begin_array(); !ok) return ok;
      for (;;) {
        auto more = source.next_element();
        if (!more) return json::decode_failure(std::move(more.error()));
        if (!*more) return {};
        if (auto ok = walk(source); !ok) return ok;
      }
    }
    default:
      return source.skip();
  }
}

// Command bodies are read under the program's nesting limit before any tree is built from them.
std::expected<void, std::string> check_command_body(std::string_view body) {
  auto read = json::decode_text(body, [](json::Source& source) { return walk(source); });
  if (!read) return std::unexpected(fmt::format("invalid args: {}", read.error().message));
  return {};
}

}  // namespace

// JSON encoding supplies the quotes and escapes, so "de-DE" gives { value: "de-DE" }; doubled
// braces are fmt's way to write single ones. Defined without a writable flag, the property is
// read-only to page scripts.
std::string system_ui_locale_script(std::string_view language) {
  return fmt::format(";Object.defineProperty(window, \"__MURMIA_SYSTEM_UI_LOCALE__\", {{ value: {} }});",
                     nlohmann::json(std::string(language)).dump());
}

platform::PageHostOptions page_host_options(std::shared_ptr<const StartupContext> context, PageServingOptions options) {
  platform::PageHostOptions out;
  out.asset_lookup = [context](std::string_view path) { return context->assets.get(path); };
  out.script_hashes = context->assets.script_hashes();
  out.inline_script_hashes = [context](std::string_view page) { return context->assets.inline_script_hashes(page); };
  for (const CspDirective& d : context->config.security.csp) out.csp.emplace_back(d.name, d.sources);
  // Folders given in the options replace the system lookup. If neither yields any, asset_scope
  // keeps its default.
  auto folders = options.folders ? options.folders : system_scope_folders();
  if (folders)
    out.asset_scope = resolve_asset_scope(context->config.security.asset_scope, *folders, options.test_switch);
  out.startup_scripts.push_back(system_ui_locale_script(detect_ui_language()));
  if (platform::pages_in_browser_frame()) {
    out.startup_scripts.push_back(";Object.defineProperty(window, \"__MURMIA_BROWSER_FRAME__\", { value: true });");
  }
  for (std::string& s : options.extra_startup_scripts) out.startup_scripts.push_back(std::move(s));
  out.package_version = context->config.version;
  // The one label the host passes serves as both window and webview label.
  out.check_access = [context](std::string_view command, std::string_view label) {
    // Only the program's own pages reach the host: the window secret, Host and Origin checks come first.
    return check_command_access(context->access, command, label, label, PageOrigin::local()).has_value();
  };
  out.refusal_text = [](std::string_view command) { return refusal_text(command); };
  out.invoke_handler = std::move(options.invoke_handler);
  out.check_json_body = check_command_body;
  return out;
}

}  // namespace murmia::ui_config
