/*
 * Parses the embedded palette JSON once and answers lookups in it. Both lookups go through
 * load_accent_palette(), so the first caller pays for the parse, and pointers into the palette
 * stay valid because the static is const. A missing preset is an ordinary null result, while JSON
 * that does not parse or an unusable default entry panics.
 */
#include "theme_tokens/accent_palette.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record_reader.h"
#include "json/value_source.h"
#include "platform/panic.h"

namespace murmia::embedded {
std::string_view accent_palette_json();
}

namespace murmia::theme_tokens {

namespace {

// Read the way a stored accent colour is read, so the palette and the settings agree on what an accent is.
constexpr json::Field<AccentColor> accent_fields[] = {
    {"family", json::member<&AccentColor::family, json::read_text>},
    {"shade", json::member<&AccentColor::shade, json::read_u16>},
};
constexpr json::RecordDescription<AccentColor> accent_record{"AccentColor", accent_fields};

}  // namespace

const nlohmann::json& load_accent_palette() {
  // A function-local static: concurrent first callers wait for the one parse.
  static const nlohmann::json palette = [] {
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // tests.
    auto parsed = nlohmann::json::parse(embedded::accent_palette_json(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) platform::panic("generated accent palette");
    return parsed;
  }();
  return palette;
}

const nlohmann::json* find_accent_preset(const AccentColor& accent) {
  const nlohmann::json& palette = load_accent_palette();
  if (!palette.is_object()) return nullptr;
  const auto presets = palette.find("presets");
  if (presets == palette.end() || !presets->is_object()) return nullptr;
  const auto preset = presets->find(accent.family + "-" + std::to_string(accent.shade));
  if (preset == presets->end()) return nullptr;
  return &*preset;
}

AccentColor palette_default_accent() {
  const nlohmann::json& palette = load_accent_palette();
  // A root that is not an object also yields end(), so one test below covers both a wrong root and
  // a missing entry.
  const auto entry = palette.is_object() ? palette.find("default") : palette.end();
  if (entry == palette.end()) platform::panic("generated default accent");
  json::ValueSource source(*entry);
  auto accent = json::read_record(source, accent_record);
  if (!accent) platform::panic("generated default accent");
  return *accent;
}

}  // namespace murmia::theme_tokens
