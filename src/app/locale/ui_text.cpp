/*
 * Serves interface texts from two embedded JSON catalogues and maps error kinds to text keys.
 * Lookups go through load_ui_strings, whose one parse is kept for the life of the process, so the
 * views they return stay valid. Damaged catalogues only make lookups come back empty, and
 * notification_text then ends at a fixed English text; a damaged key table stops the program.
 */
#include "app/locale/ui_text.h"

#include <nlohmann/json.hpp>

#include "platform/panic.h"

namespace murmia::embedded {
std::string_view ui_text_en_json();
std::string_view ui_text_ru_json();
std::string_view error_translation_keys_json();
}  // namespace murmia::embedded

namespace murmia::locale {

namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

// All or nothing: {"a":"x","b":1} gives none, not a map holding just "a". With exceptions off,
// malformed JSON comes back as a discarded value, which the first check catches together with
// arrays and bare values.
std::optional<TextMap> parse_text_map(std::string_view document) {
  const auto parsed = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  TextMap map;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return std::nullopt;
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

}  // namespace

std::string_view ui_text_english_document() { return embedded::ui_text_en_json(); }
std::string_view ui_text_russian_document() { return embedded::ui_text_ru_json(); }

std::optional<UiCatalogues> parse_ui_catalogues(std::string_view english_json, std::string_view russian_json) {
  auto english = parse_text_map(english_json);
  if (!english) return std::nullopt;
  auto russian = parse_text_map(russian_json);
  if (!russian) return std::nullopt;
  return UiCatalogues{std::move(*english), std::move(*russian)};
}

const std::optional<UiCatalogues>& load_ui_strings() {
  // A function-local static: concurrent first callers wait for the one load and share it.
  static const std::optional<UiCatalogues> catalogues =
      parse_ui_catalogues(ui_text_english_document(), ui_text_russian_document());
  return catalogues;
}

std::optional<std::string_view> lookup_ui_text_in(const std::optional<UiCatalogues>& catalogues, std::string_view key,
                                                  std::string_view language) {
  if (!catalogues) return std::nullopt;
  const TextMap& map = language == "ru" ? catalogues->russian : catalogues->english;
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  // Points into the map's own string, so a caller that passes its own catalogues must keep them
  // alive and unchanged while it uses the view.
  return std::string_view(found->second);
}

std::optional<std::string_view> lookup_ui_text(std::string_view key, std::string_view language) {
  return lookup_ui_text_in(load_ui_strings(), key, language);
}

std::string notification_text(std::string_view key, std::string_view language) {
  if (auto text = lookup_ui_text(key, language)) return std::string(*text);
  // The second lookup stays in the same language, so a key missing from the Russian texts gives
  // the Russian "errUnknown" and not the English text of that key.
  if (auto text = lookup_ui_text("errUnknown", language)) return std::string(*text);
  return "Unknown error";
}

const TextMap& load_error_translation_keys() {
  static const TextMap table = [] {
    auto parsed = parse_text_map(embedded::error_translation_keys_json());
    // The dereference below relies on panic not returning.
    if (!parsed) platform::panic("generated error translation keys");
    return std::move(*parsed);
  }();
  return table;
}

std::string error_notification_key(ErrorKind kind) {
  const TextMap& table = load_error_translation_keys();
  const auto found = table.find(error_code_name(kind));
  return found == table.end() ? std::string("errUnknown") : found->second;
}

NotificationLanguage notification_language(const settings::AppSettings* settings) {
  if (settings == nullptr) return NotificationLanguage{true, std::string(detect_ui_language())};
  const std::string& chosen = settings->ui_language;
  // An exact comparison: "RU" or an empty value goes on to the system's language, while the
  // notifications switch is still taken from the settings.
  if (chosen == "en" || chosen == "ru") return NotificationLanguage{settings->notifications, chosen};
  return NotificationLanguage{settings->notifications, std::string(detect_ui_language())};
}

}  // namespace murmia::locale
