/*
 * Reads the two identity texts from JSON with a pull reader and keeps one parsed copy for the life
 * of the process. The parser turns every decoding failure into an empty result, and the loader,
 * which feeds it the embedded text, is the one that treats this as fatal.
 */
#include "app/lifecycle/app_identity.h"

#include "json/text_reader.h"
#include "platform/panic.h"

namespace murmia::embedded {
std::string_view app_identity_json();
}

namespace murmia::lifecycle {

std::optional<AppIdentity> parse_app_identity(std::string_view document) {
  auto read = [](json::Source& in) -> json::Decoded<AppIdentity> {
    if (auto b = in.begin_object(); !b) return json::decode_failure(b.error());
    std::optional<std::string> name;
    std::optional<std::string> local_build_name;
    for (;;) {
      auto key = in.next_key();
      if (!key) return json::decode_failure(key.error());
      if (!*key) break;
      // Both fields share the duplicate check and the read below through this pointer. An unknown
      // key leaves it null, and its value must then be skipped before the next key can be read.
      std::optional<std::string>* slot = nullptr;
      if (**key == "name") slot = &name;
      if (**key == "localBuildName") slot = &local_build_name;
      if (!slot) {
        if (auto s = in.skip(); !s) return json::decode_failure(s.error());
        continue;
      }
      // Tested before the value is taken, so a second "name" fails the whole document instead of
      // replacing the first.
      if (slot->has_value()) return json::decode_failure(in.error("duplicate field"));
      auto text = in.take_string();
      if (!text) return json::decode_failure(text.error());
      *slot = std::move(*text);
    }
    if (!name || !local_build_name) return json::decode_failure(in.error("missing field"));
    return AppIdentity{std::move(*name), std::move(*local_build_name)};
  };
  auto identity = json::decode_text(document, read);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

const AppIdentity& load_app_identity() {
  static const AppIdentity identity = [] {
    auto parsed = parse_app_identity(embedded::app_identity_json());
    if (!parsed) platform::panic("bundled application identity must be valid");
    return std::move(*parsed);
  }();
  return identity;
}

}  // namespace murmia::lifecycle
