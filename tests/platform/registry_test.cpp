// The registry under the current user: values written with their raw names and bytes read back, enumerate and
// delete, and the access a key was opened with is enforced with the system's codes.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/utf16_bytes.h"

namespace murmia::platform {
namespace {

using murmia::testing::utf16_bytes;

// Both tests that touch values work in this one key, so each starts by emptying it. The second
// test spells the same path again as narrow text, and the two must stay equal.
constexpr std::u16string_view test_key = u"Software\\Murmia Tests\\Registry";

// Walks the indexes from 0 until the system says there are no more. The bound of 1000 stops the
// loop if that answer never comes, and another status records a failure and ends it with what was
// read so far.
std::vector<RegValue> all_values(const HKey& key) {
  std::vector<RegValue> out;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    RegValue v;
    const LStatus status = reg_enum_value(key, i, v);
    if (status == error_no_more_items) break;
    EXPECT_EQ(status, error_success);
    if (status != error_success) break;
    out.push_back(std::move(v));
  }
  return out;
}

// Creates the key if it is missing and removes its values, leaving the key itself in place. The
// values are collected before the first delete, because deleting while enumerating by index would
// shift the rest and skip some. A failed ASSERT leaves only this helper, so the calling test goes
// on.
void empty_test_key() {
  auto key = reg_create_key_ex(Hive::current_user, test_key, key_read | key_set_value);
  ASSERT_TRUE(key.has_value());
  for (const RegValue& v : all_values(*key)) EXPECT_EQ(reg_delete_value(*key, v.name), error_success);
  reg_close_key(*key);
}

TEST(RegistryTest, ValuesWrittenUnderTheCurrentUserReadBackEnumerateAndGoAway) {
  empty_test_key();
  // The bytes of both strings are joined, then one zero UTF-16 unit closes the list, since a
  // multi_sz value ends with an empty string.
  std::vector<std::uint8_t> lines = utf16_bytes(u"a");
  for (std::uint8_t b : utf16_bytes(u"b")) lines.push_back(b);
  lines.insert(lines.end(), {0, 0});
  // The names must differ, as the listing below is keyed by name and its size compared with this
  // one. The last name is not well-formed UTF-16, so passing it through a strict conversion to
  // UTF-8 would lose it; the empty binary value checks that no data is still a value.
  const std::vector<RegValue> planted = {
      {u"Command", reg::sz, utf16_bytes(u"\"C:\\Program Files\\Murmia\\murmia.exe\" --autostart")},
      {u"Путь", reg::expand_sz, utf16_bytes(u"%APPDATA%\\Мурмия")},
      {u"Number", reg::dword, {0x01, 0x00, 0x00, 0x00}},
      {u"Approval", reg::binary, {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {u"Nothing", reg::binary, {}},
      {u"Lines", reg::multi_sz, lines},
      {std::u16string{u'x', char16_t(0xD800), u'y'}, reg::sz, utf16_bytes(u"a name with a lone surrogate")},
  };
  // Both rights are needed: key_set_value to write and delete, key_read to query and enumerate.
  auto key = reg_create_key_ex(Hive::current_user, test_key, key_read | key_set_value);
  ASSERT_TRUE(key.has_value()) << key.error();
  for (const RegValue& v : planted) ASSERT_EQ(reg_set_value_ex(*key, v.name, v.type, v.data), error_success);

  for (const RegValue& v : planted) {
    RegValue read;
    ASSERT_EQ(reg_query_value_ex(*key, v.name, read), error_success);
    EXPECT_EQ(read.type, v.type);
    EXPECT_EQ(read.data, v.data);
  }
  // Keyed by name because the order of enumeration is not assumed.
  std::map<std::u16string, RegValue> listed;
  // The name is still whole when it serves as the key: std::move is only a cast, and the contents
  // move in the assignment, after the lookup.
  for (RegValue& v : all_values(*key)) listed[v.name] = std::move(v);
  ASSERT_EQ(listed.size(), planted.size());
  for (const RegValue& v : planted) {
    ASSERT_TRUE(listed.contains(v.name));
    EXPECT_EQ(listed[v.name].type, v.type);
    EXPECT_EQ(listed[v.name].data, v.data);
  }

  // A value written again holds the new data; a deleted one is gone, and deleting it again says so.
  ASSERT_EQ(reg_set_value_ex(*key, u"Number", reg::dword, std::vector<std::uint8_t>{0, 0, 0, 0}), error_success);
  RegValue number;
  ASSERT_EQ(reg_query_value_ex(*key, u"Number", number), error_success);
  EXPECT_EQ(number.data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(reg_delete_value(*key, u"Number"), error_success);
  EXPECT_EQ(reg_query_value_ex(*key, u"Number", number), error_file_not_found);
  EXPECT_EQ(reg_delete_value(*key, u"Number"), error_file_not_found);
  // Seven values were planted and Number is gone, so six remain.
  EXPECT_EQ(all_values(*key).size(), planted.size() - 1);
  reg_close_key(*key);
  empty_test_key();
}

TEST(RegistryTest, AMissingKeyAndTheAccessOfAKeyAnswerTheSystemsCodes) {
  empty_test_key();
  auto missing = reg_open_key_ex(Hive::current_user, u"Software\\Murmia Tests\\No Such Key", key_read);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), error_file_not_found);

  auto readable = open_current_user_key("Software\\Murmia Tests\\Registry", key_read);
  ASSERT_TRUE(readable.has_value());
  // The key already exists here because empty_test_key() created it, so the refusal comes from the
  // missing write right.
  EXPECT_EQ(reg_set_value_ex(*readable, u"Refused", reg::dword, std::vector<std::uint8_t>{1, 0, 0, 0}),
            error_access_denied);
  RegValue v;
  EXPECT_EQ(reg_enum_value(*readable, 0, v), error_no_more_items) << "an empty key";
  EXPECT_EQ(reg_query_value_ex(*readable, u"Refused", v), error_file_not_found);

  auto writable = reg_open_key_ex(Hive::current_user, test_key, key_set_value);
  ASSERT_TRUE(writable.has_value());
  ASSERT_EQ(reg_set_value_ex(*writable, u"Written", reg::dword, std::vector<std::uint8_t>{1, 0, 0, 0}), error_success);
  EXPECT_EQ(reg_query_value_ex(*writable, u"Written", v), error_access_denied) << "a key opened only to write";
  EXPECT_EQ(reg_enum_value(*writable, 0, v), error_access_denied);
  EXPECT_EQ(reg_delete_value(*readable, u"Written"), error_access_denied) << "a key opened only to read";
  // Written is the only value and has index 0, so index 1 is past the end.
  EXPECT_EQ(reg_enum_value(*readable, 1, v), error_no_more_items);
  // This succeeds only if the refused delete above left the value in place.
  EXPECT_EQ(reg_delete_value(*writable, u"Written"), error_success);
  reg_close_key(*writable);
  reg_close_key(*readable);
}

TEST(RegistryTest, ErrorCodesHaveTheSystemsTexts) {
  for (LStatus code : {error_success, error_file_not_found, error_access_denied, error_no_more_items}) {
    const std::string text = system_message(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << code;
  }
  // A code without a text falls back to its number in upper-case hexadecimal without padding.
  EXPECT_EQ(system_message(0x2A5A5A5), "Unknown error (0x2A5A5A5)");
}

}  // namespace
}  // namespace murmia::platform
