// Provider keys in the credential store: names, stored form, round trips and the decoding failures.
#include "transcription/api_keys.h"

#include <gtest/gtest.h>

#include "platform/testing/credential_probe.h"

namespace murmia::transcription {
namespace {

using platform::Credential;
using platform::SecretBytes;
using platform::probes::Credentials;

// The loaded key, or "<error: ...>" when the read failed.
std::optional<std::string> key_of(TranscriptionProvider p) {
  // A load has three outcomes: a failure, success without a key (nullopt) and success with one.
  // Turning the failure into text lets one EXPECT_EQ tell them apart.
  auto r = load_provider_api_key(p);
  if (!r) return "<error: " + r.error().detail() + ">";
  return *r;
}

class ApiKeys : public ::testing::Test {
 protected:
  // The store is installed for the whole process, so TearDown has to take it out again. GoogleTest
  // builds a fresh fixture for each test, which gives each its own store.
  void SetUp() override { platform::probes::install_credentials(store); }
  void TearDown() override { platform::probes::install_credentials(nullptr); }

  // Writes straight into the store, past store_provider_api_key, so a blob can be malformed and
  // the other fields can be ones this program would not write.
  void plant_blob(std::vector<std::uint8_t> blob, TranscriptionProvider p = TranscriptionProvider::openrouter) {
    Credential c;
    c.target = platform::utf8_to_utf16(credential_target_name(p));
    c.user_name = u"someone-else";
    c.comment = u"written by another tool";
    c.alias = u"alias";
    c.blob = SecretBytes(std::move(blob));
    store->plant(std::move(c));
  }

  std::shared_ptr<Credentials> store = std::make_shared<Credentials>();
};

TEST_F(ApiKeys, NamesAndStoredForm) {
  EXPECT_EQ(credential_target_name(TranscriptionProvider::openrouter), "openrouter-api-key.com.murmia.desktop");
  EXPECT_EQ(credential_target_name(TranscriptionProvider::openai), "openai-api-key.com.murmia.desktop");
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openai, "sk-é"));
  const auto c = store->stored(u"openai-api-key.com.murmia.desktop");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, 1u);
  EXPECT_EQ(c->persist, 3u);
  EXPECT_EQ(c->user_name, u"openai-api-key");
  EXPECT_EQ(c->comment, u"");
  // UTF-16 little-endian without a terminating NUL: "é" is two bytes in the UTF-8 argument but the
  // single unit 0x00E9 here, stored as E9 00.
  EXPECT_EQ(c->blob.bytes(), (std::vector<std::uint8_t>{'s', 0, 'k', 0, '-', 0, 0xE9, 0}));
}

TEST_F(ApiKeys, RoundTripsKeepTheKeyExactlyAndOneCredential) {
  // A key that was never stored is a success holding nullopt, not an error.
  EXPECT_EQ(key_of(TranscriptionProvider::openai), std::optional<std::string>());
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openrouter, "first"));
  // Overwrites "first" under the same target, so the size stays 1. The outer spaces must survive,
  // and U+1F511 lies beyond 16 bits, so it goes through the surrogate pair D83D DD11 and back.
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openrouter, "  sk-or-v1 \U0001F511 "));
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(key_of(TranscriptionProvider::openrouter), std::optional<std::string>("  sk-or-v1 \U0001F511 "));
  EXPECT_EQ(key_of(TranscriptionProvider::openai), std::optional<std::string>());

  ASSERT_TRUE(delete_provider_api_key(TranscriptionProvider::openrouter));
  EXPECT_EQ(key_of(TranscriptionProvider::openrouter), std::optional<std::string>());
  EXPECT_TRUE(delete_provider_api_key(TranscriptionProvider::openrouter));  // nothing there: still success
}

TEST_F(ApiKeys, RewritingKeepsTheCommentAndAliasOfAForeignCredential) {
  // The bytes are "old" in UTF-16. Storing over them must replace the secret alone; a newly made
  // credential would have the user name "openrouter-api-key" and an empty comment.
  plant_blob({'o', 0, 'l', 0, 'd', 0});
  ASSERT_TRUE(store_provider_api_key(TranscriptionProvider::openrouter, "new"));
  const auto c = store->stored(u"openrouter-api-key.com.murmia.desktop");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user_name, u"someone-else");
  EXPECT_EQ(c->comment, u"written by another tool");
  EXPECT_EQ(c->alias, u"alias");
  EXPECT_EQ(key_of(TranscriptionProvider::openrouter), std::optional<std::string>("new"));
}

TEST_F(ApiKeys, DecodingAndStoreFailures) {
  struct Case {
    std::vector<std::uint8_t> blob;
    bool storage_failed;
  };
  // Units are read low byte first: 00 D8 is 0xD800, which needs a low surrogate after it but gets
  // "a" (0x0061), and 00 DC is 0xDC00 with nothing before it. Such blobs must fail rather than
  // yield a damaged key.
  const std::vector<Case> cases = {
      {{'a', 0, 'b'}, true},         // odd length
      {{0x00, 0xD8, 'a', 0}, true},  // unpaired high surrogate
      {{0x00, 0xDC}, true},          // lone low surrogate
      {{}, false},                   // empty secret: no key
  };
  for (const auto& c : cases) {
    plant_blob(c.blob);
    const auto key = load_provider_api_key(TranscriptionProvider::openrouter);
    if (c.storage_failed) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), ErrorKind::StorageFailed);
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, std::optional<std::string>());
    }
  }

  // The store's message must reach the caller as the error's detail, for reading, writing and
  // removing alike.
  store->fail(Credentials::Op::read, 5, "access denied");
  EXPECT_EQ(load_provider_api_key(TranscriptionProvider::openai).error(), storage_failed("access denied"));
  store->fail(Credentials::Op::write, 1, "store unavailable");
  EXPECT_EQ(store_provider_api_key(TranscriptionProvider::openai, "k").error(), storage_failed("store unavailable"));
  store->fail(Credentials::Op::remove, 1, "store unavailable");
  EXPECT_EQ(delete_provider_api_key(TranscriptionProvider::openai).error(), storage_failed("store unavailable"));
  // Needed before the size checks, which write through the same store.
  store->clear_failures();

  // 1,280 UTF-16 units fit; one more is refused and never echoed.
  EXPECT_TRUE(store_provider_api_key(TranscriptionProvider::openai, std::string(1280, 'k')));
  const auto too_long = store_provider_api_key(TranscriptionProvider::openai, std::string(1281, 'k'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::StorageFailed);
  // With a key of nothing but "k", even a four-letter piece of it would be found, while a lone "k"
  // in ordinary wording does no harm.
  EXPECT_EQ(too_long.error().detail().find("kkkk"), std::string::npos);
}

TEST(ProviderNames, OnlyTheLowerCaseNames) {
  // Names must match exactly, and the error repeats the input as it was typed.
  EXPECT_EQ(parse_transcription_provider("openrouter"), TranscriptionProvider::openrouter);
  EXPECT_EQ(parse_transcription_provider("openai"), TranscriptionProvider::openai);
  EXPECT_EQ(parse_transcription_provider("OpenAI").error(),
            "unknown variant `OpenAI`, expected `openrouter` or `openai`");
}

// The same round trip against a real Secret Service, outside the fixture because it installs this
// store in place of the in-memory one. Without a service on the session bus it is skipped, not
// failed.
TEST(SecretServiceStore, RoundTripThroughTheSessionKeyring) {
  auto service = platform::probes::make_secret_service_store();
  if (!service) GTEST_SKIP() << "no Secret Service answers on the session bus";
  platform::probes::install_credentials(service);
  const auto p = TranscriptionProvider::openrouter;
  // The keyring outlives the test process, so a key left from an earlier run has to go before the
  // first check; deleting succeeds even when there is none.
  ASSERT_TRUE(delete_provider_api_key(p));
  EXPECT_EQ(key_of(p), std::optional<std::string>());
  ASSERT_TRUE(store_provider_api_key(p, "first"));
  ASSERT_TRUE(store_provider_api_key(p, " sk-or \U0001F511 "));
  EXPECT_EQ(key_of(p), std::optional<std::string>(" sk-or \U0001F511 "));
  // Read from the service directly, since loading a key returns only the secret and not the user
  // name or persistence.
  const auto raw = service->read(u"openrouter-api-key.com.murmia.desktop", platform::cred_type_generic);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->user_name, u"openrouter-api-key");
  EXPECT_EQ(raw->persist, 3u);
  ASSERT_TRUE(delete_provider_api_key(p));
  EXPECT_EQ(key_of(p), std::optional<std::string>());
  EXPECT_TRUE(delete_provider_api_key(p));
  platform::probes::install_credentials(nullptr);
}

}  // namespace
}  // namespace murmia::transcription
