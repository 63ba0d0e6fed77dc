// Connects the start-up context to the page host: the embedded assets, the policy, the resolved audio-file
// scope, the command access check and the start-up script that every page runs first.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_host.h"
#include "ui_config/startup_context.h"

namespace murmia::ui_config {

struct ScopeFolders {
  std::filesystem::path appdata;  // what "$APPDATA" stands for
  std::filesystem::path home;     // what "$HOME" stands for
};

// "$APPDATA" is the folder the per-user data folders live in, "$HOME" the home folder; none when neither is known.
std::optional<ScopeFolders> system_scope_folders();

// The scope's globs with the folders put in. The "MurmiaPerf" entries serve only test runs, so they are left out
// unless the test switch is on.
std::vector<std::string> resolve_asset_scope(const std::vector<std::string>& globs, const ScopeFolders& folders,
                                             bool test_switch);

// The line that defines the page global with the system's display language.
std::string system_ui_locale_script(std::string_view language);

struct PageServingOptions {
  std::optional<ScopeFolders> folders;  // none: the system's
  bool test_switch = false;
  platform::InvokeHandler invoke_handler;
  std::vector<std::string> extra_startup_scripts;
};

platform::PageHostOptions page_host_options(std::shared_ptr<const StartupContext> context, PageServingOptions options);

}  // namespace murmia::ui_config
