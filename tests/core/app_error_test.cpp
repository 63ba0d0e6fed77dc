/*
 * Holds the application's error kinds to one table that fixes each kind's code, detail rule and
 * texts in two languages. The first case walks the table in index order and sends each kind
 * through the code look-up and back, both messages, the JSON form sent to the page and the debug
 * text. The next follows awkward details through the same functions, where only the debug text may
 * escape them. The last covers the choice of language, whose answer is kept for the life of the
 * process, so it depends on what was asked before.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "platform/testing/os_probe.h"

namespace murmia {
namespace {

// One row of expectations. The views point at string literals, so the table can be constexpr and
// owns nothing.
struct KindRow {
  ErrorKind kind;
  std::string_view code;
  // Decides three things at once: whether a given detail is kept, whether the JSON has a "detail"
  // field, and whether the debug text has brackets.
  bool has_detail;
  std::string_view english;  // with the detail "d" in place
  std::string_view russian;
};

// Every kind in index order, with its detail rule and texts.
constexpr KindRow kinds[] = {
    {ErrorKind::MicrophoneUnavailable, "MicrophoneUnavailable", false, "Microphone is unavailable",
     "Микрофон недоступен"},
    {ErrorKind::AudioCaptureFailed, "AudioCaptureFailed", true, "Audio capture failed: d", "Не удалось записать звук"},
    {ErrorKind::AudioProcessingFailed, "AudioProcessingFailed", true, "Audio processing failed: d",
     "Не удалось обработать запись"},
    {ErrorKind::StorageFailed, "StorageFailed", true, "Storage failed: d", "Не удалось сохранить данные"},
    {ErrorKind::InvalidApiKey, "InvalidApiKey", false, "Invalid API key",
     "API-ключ провайдера отсутствует или недействителен"},
    {ErrorKind::InvalidModel, "InvalidModel", true, "Invalid model: d", "Неверная модель"},
    {ErrorKind::RequestValidationFailed, "RequestValidationFailed", true, "Request validation failed: d",
     "Неверный запрос"},
    {ErrorKind::NetworkUnavailable, "NetworkUnavailable", false, "Network unavailable", "Нет сети"},
    {ErrorKind::ConnectionFailed, "ConnectionFailed", true, "Connection failed: d",
     "Нет соединения с провайдером транскрибации"},
    {ErrorKind::RequestTimeout, "RequestTimeout", false, "Request timed out", "Превышено время ожидания"},
    {ErrorKind::RateLimited, "RateLimited", false, "Rate limited", "Слишком много запросов"},
    {ErrorKind::QuotaExceeded, "QuotaExceeded", false, "OpenAI API quota exhausted", "Квота OpenAI API исчерпана"},
    {ErrorKind::ProviderUnavailable, "ProviderUnavailable", false, "Provider unavailable", "Провайдер недоступен"},
    {ErrorKind::OpenRouterServerError, "OpenRouterServerError", false, "OpenRouter server error",
     "Ошибка сервера провайдера транскрибации"},
    {ErrorKind::ResponseMalformed, "ResponseMalformed", false, "Malformed response", "Некорректный ответ"},
    {ErrorKind::RecordingTooLarge, "RecordingTooLarge", false, "Recording is too large to send",
     "Размер записи превышает лимит отправки"},
    {ErrorKind::RecordingTruncated, "RecordingTruncated", false,
     "Recording was truncated by the capture size or buffer limit",
     "Часть аудио могла потеряться из-за сбоя захвата или лимита размера"},
    {ErrorKind::RetryDeadlineExceeded, "RetryDeadlineExceeded", false, "Retry deadline exceeded",
     "Истекло время повторов"},
    {ErrorKind::TextInsertionFailed, "TextInsertionFailed", true, "Text insertion failed: d",
     "Не удалось вставить текст"},
    {ErrorKind::Cancelled, "Cancelled", false, "Cancelled", "Отменено"},
    {ErrorKind::HotkeyFailed, "HotkeyFailed", true, "Hotkey registration failed: d",
     "Не удалось зарегистрировать хоткей"},
    {ErrorKind::IllegalTransition, "IllegalTransition", true, "Illegal session transition: d",
     "Недопустимое состояние сессии"},
    {ErrorKind::TranscriptionInProgress, "TranscriptionInProgress", false, "Transcription is already running",
     "Расшифровка уже идёт"},
    {ErrorKind::DisclosureRequired, "DisclosureRequired", false,
     "First-run disclosure must be acknowledged before recording",
     "Перед записью подтвердите сведения о передаче аудио и хранении данных"},
    {ErrorKind::Interrupted, "Interrupted", false, "Recording was interrupted",
     "Запись прервана. Можно повторить расшифровку"},
};

TEST(AppError, EveryKindHasItsCodeDetailRuleAndTexts) {
  // A kind added without a row stops the build here, so the loop cannot pass over it in silence.
  static_assert(std::size(kinds) == error_kind_count);
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const KindRow& row = kinds[i];
    SCOPED_TRACE(row.code);
    // The row's position must be the kind's numeric value, because error_code_name is asked by
    // index. Rows out of order fail here.
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(error_code_name(i), row.code);
    EXPECT_EQ(error_kind_has_detail(row.kind), row.has_detail);
    // Every kind is given the detail "d", even those that take none; these must drop it in all the
    // forms below.
    const AppError error(row.kind, "d");
    EXPECT_EQ(error_kind_message(error), row.english);
    EXPECT_EQ(error_kind_message_ru(row.kind), row.russian);
    // The way back from code to kind. For an unknown code, value() would throw and end the case.
    EXPECT_EQ(error_kind_from_code(row.code).value(), row.kind);

    // JSON objects are compared by content, so the order of the fields does not matter here; the
    // dump comparisons in the next case do fix it.
    nlohmann::json expected = {{"code", row.code}};
    if (row.has_detail) expected["detail"] = "d";
    const nlohmann::json answer = serialize_error_code(error);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(answer.contains("detail"), row.has_detail);
    // Gives StorageFailed("d") for a kind with a detail and plain Cancelled for one without. The
    // conditional's type is string_view, so in the first case it looks into a temporary string
    // that lives only to the end of this statement; don't keep it in a variable.
    EXPECT_EQ(format_app_error_debug(error), row.has_detail ? std::string(row.code) + "(\"d\")" : row.code);
  }
  // There are 25 kinds with indexes 0 to 24, so 25 is the first one past the end and gives an
  // empty name. This number has to move when a kind is added.
  EXPECT_EQ(error_code_name(25), "");
  // Codes are matched by case; only "Cancelled" is known.
  EXPECT_FALSE(error_kind_from_code("cancelled").has_value());
}

TEST(AppError, DetailIsKeptVerbatimAndEscapedOnlyInTheDebugText) {
  // An empty detail is still a detail: the JSON keeps the field and the message keeps its colon
  // and space.
  const AppError empty(ErrorKind::StorageFailed, "");
  EXPECT_EQ(serialize_error_code(empty).dump(), R"({"code":"StorageFailed","detail":""})");
  EXPECT_EQ(error_kind_message(empty), "Storage failed: ");

  // The text has quotes, a backslash, a line break and a pair of braces. The braces would be taken
  // for a placeholder if the detail were ever used as a format string.
  const AppError tricky(ErrorKind::StorageFailed, "a \"b\"\\c\n{}");
  EXPECT_EQ(error_kind_message(tricky), "Storage failed: a \"b\"\\c\n{}");
  // In the raw string the line break appears as a backslash and an n, and the quotes and the
  // backslash are doubled up with a backslash; the braces stay as they are.
  EXPECT_EQ(format_app_error_debug(tricky), R"(StorageFailed("a \"b\"\\c\n{}"))");
  EXPECT_EQ(serialize_error_code(AppError(ErrorKind::RequestValidationFailed, "debug only")).dump(),
            R"({"code":"RequestValidationFailed","detail":"debug only"})");

  // A kind without a detail drops any text given to it, so two such errors are equal.
  EXPECT_EQ(AppError(ErrorKind::InvalidApiKey, "ignored"), AppError(ErrorKind::InvalidApiKey));
  EXPECT_EQ(serialize_error_code(AppError(ErrorKind::InvalidApiKey, "ignored")).dump(), R"({"code":"InvalidApiKey"})");
}

TEST(AppError, UiLanguageFollowsThePrimaryLanguageOnly) {
  // detect_ui_language caches its first answer, so the mapping is checked through the language id itself.
  struct Row {
    // The low ten bits hold the primary language and the upper six the regional variant.
    std::uint16_t langid;
    bool russian;
  };
  // Both 0x0419 and 0x0819 leave 0x19 once masked with 0x3ff, so the region makes no difference.
  // 0x0422 leaves 0x22, which shows that a neighbouring language is not taken for Russian.
  const Row rows[] = {{0x0419, true}, {0x0819, true}, {0x0019, true}, {0x0409, false}, {0x0407, false},
                      {0x0422, false}};
  for (const Row& row : rows) {
    platform::probes::set_ui_language(row.langid);
    EXPECT_EQ((platform::get_user_default_ui_language() & 0x3ff) == 0x19, row.russian) << row.langid;
  }
  platform::probes::set_ui_language(0x0419);
  // An earlier call in the same process may already have fixed the answer, so the test compares
  // two answers and does not demand Russian.
  const auto first = detect_ui_language();
  platform::probes::set_ui_language(0x0409);
  EXPECT_EQ(detect_ui_language(), first);  // asked once per process
  // Withdraws the id set here, so that later cases don't run with it; the answer kept by
  // detect_ui_language stays.
  platform::probes::set_ui_language(std::nullopt);
}

}  // namespace
}  // namespace murmia
