/*
 * Reads, changes and resets the application settings, stores the provider keys, and moves settings
 * through a file the user picks. Reset, acknowledgement and import take the settings-update lock
 * before they copy the current record and keep it until they answer, so that copy stays current
 * among holders of the lock. Export and file reading take what they need from the context first,
 * then run the dialog and file work on the blocking pool. Reading a file changes no settings: it
 * answers the document's text, and import_settings parses the text it is given again before
 * applying it.
 */
#include "commands/settings_commands.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/session/app_context.h"
#include "app/session/settings_update.h"
#include "core/hotkey.h"
#include "core/uuid.h"
#include "platform/dialogs.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"
#include "settings/settings_validation.h"
#include "settings_transfer/settings_transfer.h"
#include "transcription/api_keys.h"
#include "transcription/transcription_request.h"

namespace murmia::commands {
namespace {

using settings::AppSettings;
using settings::TranscriptionProvider;

// Takes the whole Result, so a failure goes through the same serializer and callers need no check
// of their own.
Result<std::string> reply(const Result<AppSettings>& settings) { return settings::serialize_settings_reply(settings); }

std::vector<platform::FileFilter> json_filters() { return {{"JSON", {"json"}}}; }

AppError invalid_document(std::string_view message) {
  return validation_failed(fmt::format("Invalid Murmia settings file: {}", message));
}

// Unicode White_Space.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Assembles one code point from a sequence whose length the caller has already checked; it
// validates nothing, and any length other than 1 to 3 reads four bytes, so 0 must never get here.
// The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
std::uint32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Trims Unicode white space at both ends; the text is UTF-8 (it came as a JSON string).
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = platform::utf8_sequence_length(text.substr(begin));
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  // Going backwards, the start of the last character has to be found first: step over continuation
  // bytes (10xxxxxx) to a lead byte, then require that the sequence fills exactly the bytes up to
  // `end`. With "key" followed by E3 80 80, `start` moves back two bytes, the three decode to
  // U+3000, and `end` drops by 3.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = platform::utf8_sequence_length(text.substr(start, end - start));
    if (n != end - start || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// OpenRouter gives its keys "sk-or-"; OpenAI's project and service-account keys start "sk-proj-" and
// "sk-svcacct-".
bool has_other_providers_form(std::string_view key, TranscriptionProvider provider) {
  // Only known foreign prefixes are refused, so a key of an unfamiliar form passes for either
  // provider. "sk-or-abc" is refused for OpenAI and "sk-proj-abc" for OpenRouter, while "sk-abc"
  // passes for both.
  if (provider == TranscriptionProvider::openai) return key.starts_with("sk-or-");
  return key.starts_with("sk-proj-") || key.starts_with("sk-svcacct-");
}

// The position of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = platform::utf8_sequence_length(bytes.substr(at));
    if (n == 0) return at;
    at += n;
  }
  return std::nullopt;
}

// Runs `body` on the blocking pool and waits; a task that ends without a result is StorageFailed with the
// runtime's text.
template <class F>
Result<std::string> on_blocking_pool(platform::Runtime& runtime, F body) {
  // Two layers of failure are unwrapped here: the join fails when the task itself gave no result,
  // while an AppError returned by `body` sits inside the joined value and is passed on unchanged.
  // The calling thread is held until the task ends, which includes the time a dialog stays open.
  auto joined = runtime.spawn_blocking(std::move(body)).join();
  if (!joined) return std::unexpected(storage_failed(joined.error().text));
  return std::move(*joined);
}

Result<std::string> write_export(const std::string& document) {
  const auto filters = json_filters();
  auto location = platform::save_file(filters, std::string(export_file_name));
  if (!location) return std::string("false");
  auto chosen = location->to_path();
  if (!chosen) return std::unexpected(storage_failed(chosen.error()));
  auto id = new_uuid_v4();
  if (!id) return std::unexpected(storage_failed(id.error().text));
  // The temporary sits in the target's own folder, so the rename does not have to cross file
  // systems, and the fresh UUID keeps two exports into one folder from meeting on the same name.
  const platform::Path temporary = chosen->parent_path() / fmt::format(".murmia-export-{}.tmp", id->to_string());
  // Flushed before the rename, so a crash leaves either the old file or the whole new one; the temporary is
  // created new, never through a link, since the folder is the user's.
  std::optional<platform::IoError> flush_failure;
  if (auto written = platform::write_file_atomically(*chosen, temporary, document, &flush_failure,
                                                     platform::Temporary::create_new);
      !written) {
    return std::unexpected(storage_failed(written.error().text));
  }
  return std::string("true");
}

// Dialog, open, bounded read, UTF-8 check, then a trial parse against `current`; the first step to
// fail decides the answer. File trouble is reported as StorageFailed, and an oversized or wrongly
// encoded document as a validation failure.
Result<std::string> read_picked(const AppSettings& current) {
  const auto filters = json_filters();
  auto location = platform::pick_file(filters);
  if (!location) return std::string("null");
  auto picked = location->to_path();
  if (!picked) return std::unexpected(storage_failed(picked.error()));
  // Non-blocking, so a FIFO or a device opens at once and is refused instead of holding this thread.
  auto file = platform::sys_fs().open(*picked, platform::OpenMode{.read = true, .nonblock = true});
  if (!file) return std::unexpected(storage_failed(file.error().text));
  // The type is asked of the open file and not of the path, so the answer is about the very file
  // that is read below, even if the path is replaced meanwhile.
  auto meta = file->metadata();
  if (!meta) return std::unexpected(storage_failed(meta.error().text));
  if (meta->type != platform::FileType::regular) return std::unexpected(storage_failed("not a regular file"));
  // One byte more than allowed is enough to tell a file of exactly the maximum size, which is
  // accepted, from a longer one, and it bounds the memory a huge file can take. The size is
  // counted while reading, so a file that grows after it was opened is caught too.
  const std::size_t limit = settings_transfer::max_settings_file_bytes + 1;
  std::string text;
  std::array<std::byte, 65536> buffer;
  while (text.size() < limit) {
    // Keeps the text from passing `limit`: with 10 bytes left to it, 10 are asked for and not
    // 65536. A short read is fine, since only a read of 0 bytes ends the file.
    const std::size_t want = std::min(buffer.size(), limit - text.size());
    auto n = file->read(std::span(buffer.data(), want));
    if (!n) return std::unexpected(storage_failed(n.error().text));
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  (void)file->close();
  if (text.size() > settings_transfer::max_settings_file_bytes) {
    return std::unexpected(invalid_document("file exceeds 1 MiB"));
  }
  // Has to come before the dump() at the end, which by default throws on a string that is not
  // valid UTF-8. For the bytes 61 62 FF the reported position is 2, counted from zero.
  if (auto bad = first_invalid_utf8(text)) {
    return std::unexpected(invalid_document(fmt::format("invalid utf-8 sequence at byte {}", *bad)));
  }
  // A dry run: the parsed settings are dropped and only a failure matters.
  if (auto parsed = settings_transfer::parse_settings_file(text, current); !parsed) {
    return std::unexpected(parsed.error());
  }
  return nlohmann::json(text).dump();
}

}  // namespace

Result<std::string> get_settings(session::AppContext& ctx) { return reply(ctx.settings().get()); }

Result<std::string> save_settings(const platform::AppHandle& app, session::AppContext& ctx, AppSettings incoming) {
  return reply(session::apply_settings_update(app, ctx, std::move(incoming), false));
}

Result<std::string> reset_settings(const platform::AppHandle& app, session::AppContext& ctx, bool wipe_api_key) {
  if (wipe_api_key) {
    // Both deletions are tried before either result is looked at, so a failure for one provider
    // does not leave the other's key in place. The event goes out even after a failure, because
    // one of the keys may be gone by then. A failure then ends the command with the settings
    // untouched.
    auto openrouter = transcription::delete_provider_api_key(TranscriptionProvider::openrouter);
    auto openai = transcription::delete_provider_api_key(TranscriptionProvider::openai);
    (void)app.emit("credentials://changed", "null");
    if (!openrouter) return std::unexpected(openrouter.error());
    if (!openai) return std::unexpected(openai.error());
  }
  std::unique_lock update(ctx.settings_update_lock());
  const AppSettings current = ctx.settings().get();
  AppSettings defaults = settings::default_app_settings();
  // Retention and the storage limit survive a reset, so resetting preferences does not change how
  // much history is kept. They are copied in before validation, which therefore judges them
  // together with the defaults.
  defaults.retention = current.retention;
  defaults.storage_limit = current.storage_limit;
  if (auto valid = settings::validate_settings(defaults); !valid) return std::unexpected(valid.error());
  defaults.retention_policy_confirmed = current.retention_policy_confirmed;
  // Wiping the keys also brings the first-run state back; a plain reset keeps whatever the user
  // had reached.
  defaults.first_run_complete = wipe_api_key ? false : current.first_run_complete;
  defaults.write_seq = 0;
  if (defaults.hotkey != current.hotkey) {
    if (auto parsed = hotkey_parse_error(defaults.hotkey); !parsed) return std::unexpected(parsed.error());
  }
  const auto flags = session::settings_change_flags(defaults, current);
  // `defaults` is still needed by the commit and is moved only in the next statement, so the two
  // calls must not be merged. The commit's result is handed on unchecked, success or failure, for
  // finish_settings_commit to deal with.
  auto committed = session::commit_settings(app, ctx, defaults, current, flags);
  return reply(session::finish_settings_commit(app, ctx, std::move(committed), std::move(defaults), current));
}

Result<std::string> acknowledge_first_run_disclosure(session::AppContext& ctx) {
  std::unique_lock update(ctx.settings_update_lock());
  AppSettings record = ctx.settings().get();
  record.first_run_complete = true;
  record.write_seq = session::next_write_seq(record.write_seq);
  // The file is written before the shared record is replaced, so a failed save leaves memory as it
  // was and the command can simply be repeated.
  if (auto saved = settings::save_settings_file(record, ctx.settings_path); !saved) {
    return std::unexpected(saved.error());
  }
  *ctx.settings().lock() = record;
  return reply(record);
}

std::string api_key_configured(std::optional<TranscriptionProvider> provider) {
  // The load has three outcomes: a failure, a success without a key, and a key. Only the last
  // answers "true". Without a provider the question is about OpenRouter, the same default
  // store_api_key uses.
  auto key = transcription::load_provider_api_key(provider.value_or(TranscriptionProvider::openrouter));
  return key && key->has_value() ? "true" : "false";
}

Result<std::string> store_api_key(const platform::AppHandle& app, const std::string& key,
                                  std::optional<TranscriptionProvider> provider) {
  const TranscriptionProvider target = provider.value_or(TranscriptionProvider::openrouter);
  const std::string_view trimmed = trim_white_space(key);
  // A key goes into request headers as it is stored: a control character inside it (a pasted CR or LF) would
  // start a header line of its own.
  if (trimmed.size() < 8 || has_other_providers_form(trimmed, target) || !transcription::is_header_text(trimmed)) {
    return std::unexpected(AppError(ErrorKind::InvalidApiKey));
  }
  // The credential entry is opened first as a probe, so a store that cannot be opened is reported
  // before any write is tried. The event below is sent only once the key has been stored.
  if (auto entry = transcription::open_credential_entry(target); !entry) return std::unexpected(entry.error());
  if (auto stored = transcription::store_provider_api_key(target, trimmed); !stored) {
    return std::unexpected(stored.error());
  }
  (void)app.emit("credentials://changed", "null");
  return std::string("true");
}

Result<std::string> export_settings_file(session::AppContext& ctx, platform::Runtime& runtime) {
  auto document = settings_transfer::export_settings_document(ctx.settings().get());
  if (!document) return std::unexpected(document.error());
  return on_blocking_pool(runtime, [document = std::move(*document)] { return write_export(document); });
}

Result<std::string> read_settings_file(session::AppContext& ctx, platform::Runtime& runtime) {
  // The lambda owns a copy of the settings, so no settings lock is held while the user is choosing
  // a file.
  return on_blocking_pool(runtime, [current = ctx.settings().get()] { return read_picked(current); });
}

Result<std::string> import_settings(const platform::AppHandle& app, session::AppContext& ctx, const std::string& data) {
  std::unique_lock update(ctx.settings_update_lock());
  const AppSettings current = ctx.settings().get();
  // Parsed under the update lock and against the same `current` that is passed on below; a copy
  // taken before the lock could be out of date by the time the result is applied.
  auto parsed = settings_transfer::parse_settings_file(data, current);
  if (!parsed) return std::unexpected(parsed.error());
  return reply(session::apply_prepared_settings(app, ctx, std::move(*parsed), current, false));
}

}  // namespace murmia::commands
