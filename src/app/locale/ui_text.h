// The built-in English and Russian texts the native side shows (HUD labels, notifications), the table from error
// kinds to their text keys, and the choice of notification language. The catalogues are the same documents the
// pages embed; each is parsed once, on first use, and only read afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "settings_model/app_settings.h"

namespace murmia::locale {

struct UiCatalogues {
  std::map<std::string, std::string, std::less<>> english;
  std::map<std::string, std::string, std::less<>> russian;
};

// Both catalogues, or none when either embedded document is not an object of texts; then every lookup is empty.
const std::optional<UiCatalogues>& load_ui_strings();
// Parses two catalogue documents the way load_ui_strings does.
std::optional<UiCatalogues> parse_ui_catalogues(std::string_view english_json, std::string_view russian_json);

// The Russian text when `language` is exactly "ru", the English one otherwise; none for an unknown key. There is
// no fall-back from Russian to English.
std::optional<std::string_view> lookup_ui_text(std::string_view key, std::string_view language);
std::optional<std::string_view> lookup_ui_text_in(const std::optional<UiCatalogues>& catalogues, std::string_view key,
                                                  std::string_view language);

// A notification's text: the key's text, else "errUnknown"'s, else "Unknown error".
std::string notification_text(std::string_view key, std::string_view language);

// From AppError kind names (and the update outcomes "none", "available", "installed", "busy", "deferred") to
// catalogue keys. The table is the program's own data: a damaged table is a fatal internal error.
const std::map<std::string, std::string, std::less<>>& load_error_translation_keys();
// The key of an error notification: the table's entry for the kind, or "errUnknown".
std::string error_notification_key(ErrorKind kind);

struct NotificationLanguage {
  bool enabled = true;
  std::string language;  // "en" or "ru"
};

// `settings` is the settings copy in force, read by the caller under the settings lock, or null while the shared
// application context does not exist yet (then notifications count as on). A uiLanguage other than "en" and "ru"
// means the system's UI language.
NotificationLanguage notification_language(const settings::AppSettings* settings);

// The embedded documents, for the pages' asset server.
std::string_view ui_text_english_document();
std::string_view ui_text_russian_document();

}  // namespace murmia::locale
