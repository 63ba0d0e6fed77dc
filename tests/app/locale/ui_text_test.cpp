/*
 * Holds the English and Russian texts to each other and to the tables that point into them. The
 * catalogues are checked first, for equal keys and filled texts; then single lookups, the keys for
 * error kinds, the behaviour when a catalogue fails to parse, and the choice of language for
 * notifications. A direct lookup gives nothing for an unknown key, whereas a notification falls
 * back to a general text. The language test depends on state shared by the process, since the
 * system's language is asked for once.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/locale/ui_text.h"
#include "platform/testing/os_probe.h"
#include "settings_model/app_settings.h"

namespace murmia::locale {
namespace {

// Lists the top-level keys as they stand in the text. The keys are copied out, so the result
// outlives the parsed document.
std::vector<std::string> keys_in_document_order(std::string_view document) {
  // nlohmann sorts objects, so the order is taken from an order-keeping parse.
  const auto parsed = nlohmann::ordered_json::parse(document);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST(UiText, CataloguesHoldTheSameKeysWithTexts) {
  const auto& catalogues = load_ui_strings();
  ASSERT_TRUE(catalogues.has_value());
  // An exact count, to be changed together with the catalogues. It catches a key dropped from both
  // languages, which comparing the two would miss.
  EXPECT_EQ(catalogues->english.size(), 486u);
  const auto english_keys = keys_in_document_order(ui_text_english_document());
  // Comparing the ordered lists finds a missing, an extra and a moved key alike.
  EXPECT_EQ(english_keys, keys_in_document_order(ui_text_russian_document()));
  EXPECT_EQ(english_keys.front(), "navHistory");
  EXPECT_EQ(english_keys.back(), "resetAccentColor");
  for (const auto& key : english_keys) {
    SCOPED_TRACE(key);
    // at() throws for an absent key, so a key that is in the document but was lost in loading
    // fails here too.
    EXPECT_FALSE(catalogues->english.at(key).empty());
    EXPECT_FALSE(catalogues->russian.at(key).empty());
  }
  // The document is kept with its carriage returns and its two-space indent, so its bytes must not
  // be normalised.
  EXPECT_NE(ui_text_english_document().find("\r\n  \"navStatistics\""), std::string_view::npos);
}

TEST(UiText, NativeTexts) {
  struct Row {
    const char *key, *english, *russian;
  };
  // The retry text is expected with its {attempt} mark still in it: the lookup does not fill in
  // values.
  const Row rows[] = {
      {"overlayRecording", "Recording", "Запись"},
      {"overlayRecordingLimit", "Recording limit reached", "Достигнут лимит записи"},
      {"overlaySaving", "Saving", "Сохранение"},
      {"overlayProcessing", "Processing", "Обработка"},
      {"overlayTranscribing", "Transcribing", "Расшифровка"},
      {"overlayError", "Error", "Ошибка"},
      {"overlayReady", "Ready", "Готово"},
      {"overlayCancel", "Cancel recording", "Отменить запись"},
      {"overlayRetry", "Transcribing (try {attempt})", "Расшифровка (try {attempt})"},
      {"insertCopyUserSwitched", "A different window is active. Text copied. Paste it manually.",
       "Активно другое окно. Текст скопирован, вставьте вручную."},
      {"insertCopyFocusNotReady",
       "The input field in the original window doesn't have focus. Text copied. Paste it manually.",
       "Поле ввода в исходном окне не получило фокус. Текст скопирован, вставьте вручную."},
      {"copiedInsert", "Text copied. Paste it yourself.", "Текст скопирован, вставьте вручную"},
      {"insertDeliveryFailed", "Couldn't deliver the full transcript. Open History to copy it.",
       "Не удалось доставить весь текст. Его можно скопировать из истории."},
      {"errUnknown", "Unknown error", "Неизвестная ошибка"},
      {"errTruncated", "Some audio may be missing due to a capture interruption or the recording size limit.",
       "Часть аудио могла потеряться из-за сбоя захвата или лимита размера."},
      {"updateInstalled", "Update installed. Restarting…", "Обновление установлено. Перезапуск…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(lookup_ui_text(row.key, "en"), row.english);
    EXPECT_EQ(lookup_ui_text(row.key, "ru"), row.russian);
  }
  // The lookup does not resolve "auto" or an empty language; both give English. Following the
  // system's language is left to notification_language.
  EXPECT_EQ(lookup_ui_text("overlayReady", "auto"), "Ready");
  EXPECT_EQ(lookup_ui_text("overlayReady", ""), "Ready");
  // Keys are matched with their case, and a miss is an empty result, not a substitute text.
  EXPECT_EQ(lookup_ui_text("overlayready", "en"), std::nullopt);
  EXPECT_EQ(lookup_ui_text("OverlayReady", "ru"), std::nullopt);
}

TEST(UiText, ErrorKeyTable) {
  const auto& table = load_error_translation_keys();
  EXPECT_EQ(table.size(), 30u);
  EXPECT_EQ(table.at("RecordingTooLarge"), "errTooLarge");
  EXPECT_EQ(table.at("deferred"), "updateDeferred");
  EXPECT_EQ(table.count("failed"), 0u);
  // Walks the kinds by number from 0 up to the count, so a newly added kind is covered without a
  // change here. Its notification key must have a text in both languages.
  for (std::size_t i = 0; i < error_kind_count; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    SCOPED_TRACE(std::string(error_code_name(kind)));
    const std::string key = error_notification_key(kind);
    EXPECT_TRUE(lookup_ui_text(key, "en"));
    EXPECT_TRUE(lookup_ui_text(key, "ru"));
  }
  EXPECT_EQ(error_notification_key(ErrorKind::MicrophoneUnavailable), "errMicrophone");
  EXPECT_EQ(notification_text("errInvalidApiKey", "ru"), "API-ключ провайдера отсутствует или недействителен");
  // An unknown key gives the text of errUnknown in the language asked for, so a notification is
  // not left blank.
  EXPECT_EQ(notification_text("noSuchKey", "en"), "Unknown error");
  EXPECT_EQ(notification_text("noSuchKey", "ru"), "Неизвестная ошибка");
}

// One bad value spoils the pair: a number in place of a Russian text, or English that does not
// parse, and neither catalogue is returned.
TEST(UiText, FailedCataloguesMakeEveryLookupEmpty) {
  EXPECT_FALSE(parse_ui_catalogues(R"({"a":"x"})", R"({"a":1})"));
  EXPECT_FALSE(parse_ui_catalogues("[", R"({"a":"x"})"));
  // The Russian text is a Cyrillic letter and the English a Latin one, so the answer below can
  // come from the Russian catalogue alone.
  const auto good = parse_ui_catalogues(R"({"a":"x"})", R"({"a":"у"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(lookup_ui_text_in(good, "a", "ru"), "у");
  EXPECT_EQ(lookup_ui_text_in(std::nullopt, "a", "en"), std::nullopt);
}

TEST(UiText, NotificationLanguage) {
  // Asked of the system once per process: a Russian Windows.
  platform::probes::set_ui_language(0x0419);
  // Without settings, notifications count as enabled and the system's language is used.
  const NotificationLanguage before_context = notification_language(nullptr);
  EXPECT_TRUE(before_context.enabled);
  EXPECT_EQ(before_context.language, "ru");

  settings::AppSettings s = settings::default_app_settings();
  EXPECT_EQ(notification_language(&s).language, "ru");  // "auto"
  s.ui_language = "en";
  s.notifications = false;
  const NotificationLanguage chosen = notification_language(&s);
  EXPECT_FALSE(chosen.enabled);
  EXPECT_EQ(chosen.language, "en");
  // A language without a catalogue is treated like "auto": it gives the system's Russian, not
  // English.
  s.ui_language = "de";
  EXPECT_EQ(notification_language(&s).language, "ru");
  platform::probes::set_ui_language(std::nullopt);
}

}  // namespace
}  // namespace murmia::locale
