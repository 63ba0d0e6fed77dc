/*
 * Passes the registry controls straight to platform::detail, which holds the planted values and
 * armed faults. Only text_value does work of its own: it builds the raw bytes of a text value,
 * which a test can then plant with set_value.
 */
#include "platform/testing/registry_probe.h"

#include "platform/text.h"

namespace murmia::platform::probes {

void Registry::set_value(Hive hive, std::u16string_view key, RegValue value) {
  detail::registry_set_value(hive, key, std::move(value));
}

RegValue Registry::text_value(std::u16string name, std::string_view text, std::uint32_t type) {
  RegValue v{std::move(name), type, {}};
  // The terminator is appended as an ordinary unit, so empty text still gives two zero bytes.
  for (char16_t unit : utf8_to_utf16(text) + u'\0') {
    // Low byte first, whatever the host's byte order: "A" (0x0041) gives 41 00, then 00 00.
    v.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return v;
}

std::vector<RegValue> Registry::values(Hive hive, std::u16string_view key) { return detail::registry_values(hive, key); }

bool Registry::key_exists(Hive hive, std::u16string_view key) { return detail::registry_key_exists(hive, key); }

void Registry::delete_key(Hive hive, std::u16string_view key) { detail::registry_delete_key(hive, key); }

void Registry::fail_open(Hive hive, std::u16string_view key, std::uint32_t access, LStatus code, std::size_t passing) {
  detail::registry_fail_open(hive, key, access, code, passing);
}

void Registry::fail_call(std::string call, std::u16string name, LStatus code) {
  detail::registry_fail_call(std::move(call), std::move(name), code);
}

std::vector<Registry::Open> Registry::opens() { return detail::registry_opens(); }

void Registry::reset() { detail::registry_reset(); }

}  // namespace murmia::platform::probes
