/*
 * Turns an error kind into its code name, its English and Russian texts and its JSON form, all
 * read from one constant table indexed by the enum's numeric value. The constructor consults the
 * table's detail flag to drop text a kind does not take, and the message, debug and JSON functions
 * go by the same flag, so they agree on when a detail appears. Going from kind to row is a direct
 * index, while going from code name to kind is a scan. The interface language is worked out
 * separately and kept in function statics.
 */
#include "core/app_error.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/os.h"

namespace murmia {
namespace {

struct KindText {
  std::string_view code;
  // Must be true exactly for the rows whose English text holds "{}", because error_kind_message
  // cuts the text at that marker.
  bool has_detail;
  std::string_view english;  // "{}" marks where the detail goes
  std::string_view russian;
};

// Rows follow the order of ErrorKind, and position is the only link between the two: a row
// inserted out of step gives the kinds after it the wrong texts. A missing row would still
// compile, leaving empty texts at the end.
constexpr std::array<KindText, error_kind_count> kind_texts{{
    {"MicrophoneUnavailable", false, "Microphone is unavailable", "Микрофон недоступен"},
    {"AudioCaptureFailed", true, "Audio capture failed: {}", "Не удалось записать звук"},
    {"AudioProcessingFailed", true, "Audio processing failed: {}", "Не удалось обработать запись"},
    {"StorageFailed", true, "Storage failed: {}", "Не удалось сохранить данные"},
    {"InvalidApiKey", false, "Invalid API key", "API-ключ провайдера отсутствует или недействителен"},
    {"InvalidModel", true, "Invalid model: {}", "Неверная модель"},
    {"RequestValidationFailed", true, "Request validation failed: {}", "Неверный запрос"},
    {"NetworkUnavailable", false, "Network unavailable", "Нет сети"},
    {"ConnectionFailed", true, "Connection failed: {}", "Нет соединения с провайдером транскрибации"},
    {"RequestTimeout", false, "Request timed out", "Превышено время ожидания"},
    {"RateLimited", false, "Rate limited", "Слишком много запросов"},
    {"QuotaExceeded", false, "OpenAI API quota exhausted", "Квота OpenAI API исчерпана"},
    {"ProviderUnavailable", false, "Provider unavailable", "Провайдер недоступен"},
    {"OpenRouterServerError", false, "OpenRouter server error", "Ошибка сервера провайдера транскрибации"},
    {"ResponseMalformed", false, "Malformed response", "Некорректный ответ"},
    {"RecordingTooLarge", false, "Recording is too large to send", "Размер записи превышает лимит отправки"},
    {"RecordingTruncated", false, "Recording was truncated by the capture size or buffer limit",
     "Часть аудио могла потеряться из-за сбоя захвата или лимита размера"},
    {"RetryDeadlineExceeded", false, "Retry deadline exceeded", "Истекло время повторов"},
    {"TextInsertionFailed", true, "Text insertion failed: {}", "Не удалось вставить текст"},
    {"Cancelled", false, "Cancelled", "Отменено"},
    {"HotkeyFailed", true, "Hotkey registration failed: {}", "Не удалось зарегистрировать хоткей"},
    {"IllegalTransition", true, "Illegal session transition: {}", "Недопустимое состояние сессии"},
    {"TranscriptionInProgress", false, "Transcription is already running", "Расшифровка уже идёт"},
    {"DisclosureRequired", false, "First-run disclosure must be acknowledged before recording",
     "Перед записью подтвердите сведения о передаче аудио и хранении данных"},
    {"Interrupted", false, "Recording was interrupted", "Запись прервана. Можно повторить расшифровку"},
}};

// There is no range check, so the kind must be a declared enumerator.
const KindText& text_of(ErrorKind kind) { return kind_texts[static_cast<std::size_t>(kind)]; }

// A Rust-style debug string: quotes, backslashes and control characters escaped.
std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the c < 0x20 test, so UTF-8 text
  // such as Cyrillic is copied through unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool error_kind_has_detail(ErrorKind kind) { return text_of(kind).has_detail; }

AppError::AppError(ErrorKind kind, std::string detail) : kind_(kind) {
  if (error_kind_has_detail(kind)) detail_ = std::move(detail);
}

std::string_view error_code_name(std::size_t kind_index) {
  if (kind_index >= kind_texts.size()) return {};
  return kind_texts[kind_index].code;
}

std::string_view error_code_name(ErrorKind kind) { return text_of(kind).code; }

std::optional<ErrorKind> error_kind_from_code(std::string_view code) {
  for (std::size_t i = 0; i < kind_texts.size(); ++i) {
    // The match is exact and case-sensitive. The loop position is the kind itself: "Cancelled" is
    // found at 19 and cast to ErrorKind::Cancelled.
    if (kind_texts[i].code == code) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

std::string error_kind_message(const AppError& error) {
  const KindText& t = text_of(error.kind());
  // Texts without the marker must leave here: find would give npos, and at + 2 would wrap round to
  // 1 and append most of the text again.
  if (!t.has_detail) return std::string(t.english);
  std::string out;
  const auto at = t.english.find("{}");
  out.append(t.english.substr(0, at));
  out.append(error.detail());
  // For "Storage failed: {}" the marker is at 16, so this starts at 18, the end of the text, and
  // adds nothing.
  out.append(t.english.substr(at + 2));
  return out;
}

std::string error_kind_message_ru(ErrorKind kind) { return std::string(text_of(kind).russian); }

std::string format_app_error_debug(const AppError& error) {
  const KindText& t = text_of(error.kind());
  if (!t.has_detail) return std::string(t.code);
  return std::string(t.code) + "(" + quote_debug(error.detail()) + ")";
}

nlohmann::json serialize_error_code(const AppError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = std::string(error_code_name(error.kind()));
  // Presence depends on the kind, not on the text: a StorageFailed built without a detail still
  // sends an empty "detail".
  if (error.has_detail()) out["detail"] = error.detail();
  return out;
}

std::string_view detect_ui_language() {
  static std::once_flag once;
  static std::string_view language;
  // Threads arriving during the first call wait until the language is stored. The stored views
  // point at string literals, so they stay valid after return.
  std::call_once(once, [] {
    // The primary language is the low 10 bits of the language id; 0x19 is Russian in every region.
    const std::uint16_t langid = platform::get_user_default_ui_language();
    // 0x0419 masks to 0x19 and gives "ru"; 0x0409 masks to 0x09 and gives "en".
    language = (langid & 0x3ff) == 0x19 ? "ru" : "en";
  });
  return language;
}

}  // namespace murmia
