/*
 * Checks verify_minisign against keys and signatures made on the spot by MinisignKey. A valid
 * signature is decoded, damaged in one place and encoded again, so each bad case differs from a
 * good one in a known way. The helpers follow the format's two layers: the whole file is base64,
 * and some of its lines are base64 again. The first verifying test expects an exact error per
 * fault, the second feeds noise and accepts any of the known errors.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "signing.h"

namespace murmia::updates {
namespace {

using testing::base64;
using testing::MinisignKey;
using testing::unbase64;

// A final line feed adds no empty line, but empty lines in the middle are kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Every line gets a line feed, including a last one that had none before split_lines.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites line `index` of a base64 file with `edit`, which sees the line's text.
template <class Edit>
std::string edit_line(const std::string& base64_file, std::size_t index, Edit edit) {
  auto lines = split_lines(unbase64(base64_file));
  // An index past the last line throws from at() instead of editing nothing and leaving a case
  // that tests an undamaged file.
  edit(lines.at(index));
  return base64(join_lines(lines));
}

// Rewrites the bytes of line `index` (itself base64) with `edit`.
template <class Edit>
std::string edit_line_bytes(const std::string& base64_file, std::size_t index, Edit edit) {
  return edit_line(base64_file, index, [&](std::string& line) {
    // Usable only on lines that are base64 themselves, which here are index 1 and 3 of a signature
    // and index 1 of a key. Comment lines go through edit_line.
    auto bytes = unbase64(line);
    edit(bytes);
    line = base64(bytes);
  });
}

// Both keys are made once for the suite and shared by its tests, so a test must not alter them.
// The second key exists to provide a mismatching key id.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new MinisignKey();
    other = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key;
    delete other;
  }
  static inline MinisignKey* key = nullptr;
  static inline MinisignKey* other = nullptr;
};

TEST_F(MinisignTest, ThePublicKeyIsTheBase64OfItsTwoLineFile) {
  // The updater key in the built-in config is expected to have this same length.
  EXPECT_EQ(key->public_key().size(), 152u);
  const auto lines = split_lines(unbase64(key->public_key()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: "));
}

struct Case {
  const char* name;
  std::string public_key;
  std::string signature;
  std::string data;
  std::string expected;  // empty: verifies
};

TEST_F(MinisignTest, VerifiesBothAlgorithmsAndNamesEveryFault) {
  const std::string data = "MZ" + std::string(5000, 'x') + "end";
  const auto prehashed = key->sign(data);
  const auto legacy = key->sign(data, true);
  std::string changed = data;
  // Flips the lowest bit of one byte inside the run of x, giving 'y'. The length stays 5005, so
  // only the content can make verification fail.
  changed[2500] ^= 0x01;
  ASSERT_EQ(split_lines(unbase64(prehashed)).size(), 4u);
  // The two leading bytes name the algorithm and differ only in case. Checking them first proves
  // that the table below really covers both kinds.
  ASSERT_EQ(unbase64(split_lines(unbase64(prehashed))[1]).substr(0, 2), "ED");
  ASSERT_EQ(unbase64(split_lines(unbase64(legacy))[1]).substr(0, 2), "Ed");

  const std::string pk = key->public_key();
  const std::string encoding(minisign_invalid_encoding);
  const std::string failed(minisign_invalid_signature);
  // The expected text also shows which check catches a fault. A changed byte 3 lies in the key id,
  // so it reports an unexpected key id and not a failed signature. A changed trusted comment fails
  // because the global signature covers it. Cutting that signature from 64 to 63 bytes still
  // leaves valid base64, so its length is what gets refused.
  const Case cases[] = {
      {"prehashed ED", pk, prehashed, data, ""},
      {"legacy Ed", pk, legacy, data, ""},
      {"another key", other->public_key(), prehashed, data, std::string(minisign_unexpected_key_id)},
      {"one changed byte, ED", pk, prehashed, changed, failed},
      {"one changed byte, Ed", pk, legacy, changed, failed},
      {"empty data", pk, prehashed, "", failed},
      {"signature not base64", pk, "!!not base64!!", data, encoding},
      {"signature base64 without padding", pk, prehashed.substr(0, prehashed.size() - 1), data, encoding},
      {"signature of no minisign form", pk, base64("hello\nworld\n"), data, encoding},
      {"empty signature", pk, "", data, encoding},
      {"signature algorithm unknown", pk, edit_line_bytes(prehashed, 1, [](std::string& b) { b[0] = 'X', b[1] = 'x'; }),
       data, std::string(minisign_unsupported_algorithm)},
      {"signature line too short", pk, edit_line_bytes(prehashed, 1, [](std::string& b) { b.pop_back(); }), data,
       encoding},
      {"trusted comment changed", pk, edit_line(prehashed, 2, [](std::string& l) { l += " (changed)"; }), data, failed},
      {"trusted comment line missing its prefix", pk, edit_line(prehashed, 2, [](std::string& l) { l = "comment: x"; }),
       data, encoding},
      {"global signature changed", pk, edit_line_bytes(prehashed, 3, [](std::string& b) { b[10] ^= 0x40; }), data,
       failed},
      {"global signature truncated", pk, edit_line_bytes(prehashed, 3, [](std::string& b) { b.resize(63); }), data,
       encoding},
      {"signature id changed", pk, edit_line_bytes(prehashed, 1, [](std::string& b) { b[3] ^= 0x01; }), data,
       std::string(minisign_unexpected_key_id)},
      {"key algorithm unknown", edit_line_bytes(pk, 1, [](std::string& b) { b[1] = 'x'; }), prehashed, data,
       std::string(minisign_unexpected_algorithm)},
      {"key line too long", edit_line_bytes(pk, 1, [](std::string& b) { b += "x"; }), prehashed, data, encoding},
      {"key of one line", base64("untrusted comment: k\n"), prehashed, data, encoding},
      {"key not base64", "%%%", prehashed, data, encoding},
  };
  for (const auto& c : cases) {
    const auto result = verify_minisign(c.public_key, c.signature, c.data);
    if (c.expected.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      // Must be an ASSERT, because reading error() from a successful result is undefined.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

TEST_F(MinisignTest, InputsOfAnyLengthGiveOneOfTheTexts) {
  const std::vector<std::string> texts = {
      std::string(minisign_invalid_encoding), std::string(minisign_invalid_signature),
      std::string(minisign_unexpected_algorithm), std::string(minisign_unexpected_key_id),
      std::string(minisign_unsupported_algorithm)};
  // The fixed seed gives the same noise on every run, so a failing length can be reproduced.
  std::mt19937 random(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n\r ";
  // The lengths sit around a base64 group of 4 and around the key length of 152, with an empty and
  // a very long input at the ends.
  for (std::size_t length : {0u, 1u, 3u, 4u, 100u, 151u, 152u, 153u, 400u, 100000u}) {
    std::string noise;
    for (std::size_t i = 0; i < length; ++i) noise += alphabet[random() % alphabet.size()];
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(random());
    // The pairs spoil both inputs, then one at a time. The last wraps random bytes in valid
    // base64, so the outer decoding succeeds and the parsing behind it is reached.
    for (const auto& [k, s] : {std::pair{noise, noise}, std::pair{key->public_key(), noise},
                               std::pair{noise, key->sign("x")}, std::pair{key->public_key(), base64(bytes)}}) {
      const auto result = verify_minisign(k, s, "x");
      ASSERT_FALSE(result.has_value()) << length;
      EXPECT_NE(std::find(texts.begin(), texts.end(), result.error()), texts.end()) << result.error();
    }
  }
}

}  // namespace
}  // namespace murmia::updates
