/*
 * Answers the history commands: listings, single rows, statistics, audio locations, audio bytes
 * and the deletion of everything. The read commands copy what they need under the history lock and
 * build their text after releasing it. Audio requests go from the row to a path resolved against
 * the audio folder, then to a job on the blocking pool, with one preview at a time for the whole
 * process. The full deletion holds the operation lock throughout and works in phases: rows and
 * their audio, shared work files, then usage statistics.
 */
#include "app/history/history_commands.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>

#include "app/history/cancelled_cleanup.h"
#include "app/history/protected_ids.h"
#include "app/history/startup_recovery.h"
#include "app/session/app_context.h"
#include "app/session/publication.h"
#include "audio/wav_file.h"
#include "dsp/silence_compression.h"
#include "history/audio_access.h"
#include "history/audio_file.h"
#include "history/filter_preview.h"
#include "history/history_commands.h"
#include "history/history_page.h"
#include "history/recording_json.h"
#include "history/staged_delete.h"
#include "history/usage_statistics.h"
#include "json/json_writer.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace murmia::app_history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view active_audio_samples = "active audio samples";

// The filter sample's and the previews' fixed files, in the order they are removed.
constexpr std::array<std::string_view, 6> filter_artifact_names = {
    "filter-sample.wav",      "filter-sample.wav.tmp",       "filter-preview.wav",
    "filter-preview.wav.tmp", "filter-preview-original.wav", "filter-preview-original.wav.tmp"};

// Shared by the whole process, not per context: true while a preview token exists.
std::atomic<bool> preview_permit_taken{false};

std::string display_text(const AppError& e) { return error_kind_message(e); }
std::string shown(const fs::path& path) { return platform::display_path(path); }

}  // namespace

Result<std::string> list_history(session::AppContext& ctx) {
  Result<std::vector<history::HistoryRecording>> rows;
  {
    // The lock covers only the query, so turning a long list into JSON does not hold up other
    // users of the store.
    auto store = ctx.history().lock();
    rows = history::list_history_recordings(*store);
  }
  if (!rows) return std::unexpected(rows.error());
  std::string out = "[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i > 0) out += ',';
    history::serialize_recording((*rows)[i], out);
  }
  out += ']';
  return out;
}

Result<std::string> get_recording(session::AppContext& ctx, const RecordingId& id) {
  Result<std::optional<history::HistoryRecording>> found;
  {
    auto store = ctx.history().lock();
    found = history::find_recording(*store, id);
  }
  if (!found) return std::unexpected(found.error());
  // An unknown id answers JSON null here, whereas resolve_recording_audio_path treats it as an
  // error.
  if (!*found) return std::string("null");
  std::string out;
  history::serialize_recording(**found, out);
  return out;
}

Result<std::string> get_usage_statistics(session::AppContext& ctx, std::string_view start, std::string_view end) {
  // Parsed before the store is locked, so bad bounds are refused without a query.
  auto range = history::parse_statistics_range(start, end);
  if (!range) return std::unexpected(range.error());
  Result<history::UsageStatistics> stats;
  {
    auto store = ctx.history().lock();
    stats = history::query_usage_statistics(*store, range->first, range->second);
  }
  if (!stats) return std::unexpected(stats.error());
  std::string out;
  history::serialize_usage_statistics(*stats, out);
  return out;
}

Result<std::optional<fs::path>> resolve_recording_audio_path(session::AppContext& ctx, const RecordingId& id) {
  Result<std::optional<history::HistoryRecording>> found;
  {
    auto store = ctx.history().lock();
    found = history::find_recording(*store, id);
  }
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(storage_failed("not found"));
  // There are two levels of absence: an error when the row is missing or the check fails, and an
  // empty optional, which recording_audio_url turns into null and recording_api_audio into "audio
  // missing".
  return history::ensure_within_audio_dir(ctx.audio_dir(), history::playback_candidates(**found));
}

Result<std::string> recording_audio_url(session::AppContext& ctx, const RecordingId& id) {
  auto path = resolve_recording_audio_path(ctx, id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::string("null");
  std::string out;
  json::JsonWriter w(out);
  w.string(shown(**path));
  return out;
}

std::optional<AudioPreviewPermit::Token> AudioPreviewPermit::try_take() {
  bool expected = false;
  // Changes false to true in one atomic step, so of several simultaneous callers one wins and the
  // others get an empty optional at once instead of waiting.
  if (!preview_permit_taken.compare_exchange_strong(expected, true)) return std::nullopt;
  // The token is a pointer to the flag whose deleter stores false, so the permit is free again as
  // soon as the token is destroyed, on error paths too.
  return Token(static_cast<void*>(&preview_permit_taken),
               [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(false); });
}

// Reads a stored WAV and returns it as a new WAV with its pauses shortened according to the
// settings. Size, format and duration are all checked before memory for the samples is reserved,
// because the header's count decides how much that is.
Result<std::vector<std::byte>> read_recording_wav(const fs::path& path, std::uint32_t max_pause_ms, bool enabled) {
  // Opened without blocking: a FIFO put in the file's place would otherwise hold the open forever.
  platform::OpenMode mode;
  mode.read = true;
  mode.nonblock = true;
  auto file = platform::sys_fs().open(path, mode);
  if (!file) return std::unexpected(audio::storage_error_from_io(file.error()));
  auto meta = file->metadata();
  if (!meta) return std::unexpected(audio::storage_error_from_io(meta.error()));
  const std::uint64_t file_size = meta->size;
  // The size comes from the opened handle rather than the path, so it belongs to the same file
  // that is read below.
  if (file_size > audio::capture_file_byte_limit) return std::unexpected(AppError(ErrorKind::RecordingTooLarge));

  auto reader = audio::read_wav_header(std::move(*file));
  if (!reader) return std::unexpected(audio::storage_error_from_wav(reader.error()));
  const audio::WavSpec& format = reader->wav_spec();
  if (format.channels != 1 || format.bits_per_sample != 16 || format.is_float ||
      (format.sample_rate != 16000 && format.sample_rate != 48000)) {
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "expected mono PCM16 audio at 48kHz or 16kHz"));
  }
  const std::uint64_t samples = reader->declared_samples();
  // PCM16 mono takes two bytes per sample, so a header that declares 1000 samples in a 1500-byte
  // file is refused. This also ties the reservation below to the real file size.
  if (samples == 0 || 2 * samples > file_size) {
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "invalid WAV duration"));
  }
  // Compares durations without dividing, with the limit counted in frames at 48000 Hz. A 48000 Hz
  // file may hold up to the limit itself, a 16000 Hz file a third of it.
  if (samples * 48000 > static_cast<std::uint64_t>(format.sample_rate) * audio::capture_frame_limit) {
    return std::unexpected(AppError(ErrorKind::RecordingTooLarge));
  }

  std::vector<float> input;
  try {
    input.reserve(static_cast<std::size_t>(samples));
  } catch (const std::bad_alloc&) {
    // Running out of memory is answered as an ordinary error, so a very long recording fails its
    // preview and not the application.
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "cannot allocate WAV samples"));
  }
  for (std::uint64_t i = 0; i < samples; ++i) {
    auto s = reader->read_i16();
    // A file that ends early fails the whole read; the samples decoded so far are not returned.
    if (!s) return std::unexpected(audio::storage_error_from_wav(s.error()));
    input.push_back(audio::pcm16_to_float(*s));
  }
  auto prepared = dsp::compress_silence(input, format.sample_rate, max_pause_ms, enabled);
  if (!prepared) return std::unexpected(prepared.error());
  input = {};
  // The new header carries the upload rate, not the file's own, so the samples from
  // compress_silence must already be at that rate.
  return audio::encode_wav_bytes(dsp::upload_sample_rate, *prepared);
}

Result<std::string> recording_api_audio(session::AppContext& ctx, platform::Runtime& runtime, const RecordingId& id) {
  // Taken before the lookup, so a second request is turned away without touching the history. The
  // early returns below free it again through the token.
  auto permit = AudioPreviewPermit::try_take();
  if (!permit) {
    return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, "another audio preview is being prepared"));
  }
  auto path = resolve_recording_audio_path(ctx, id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::unexpected(storage_failed("audio missing"));
  // A copy made before the job starts, so a settings change during the read does not affect this
  // preview.
  const settings::SilenceCompressionSettings pauses = ctx.settings().get().silence_compression;
  // The resolved path itself goes to the read, never its display text: a data folder whose name is not valid
  // UTF-8 would otherwise be opened under a different name.
  auto job = runtime.spawn_blocking(
      [file = std::move(**path), pauses, token = std::move(*permit)]() mutable -> Result<std::vector<std::byte>> {
        // Moved into the job's own frame so that the permit is freed when the read returns,
        // however long the closure itself is kept.
        auto held = std::move(token);
        return read_recording_wav(file, pauses.max_pause_ms, pauses.enabled);
      });
  // Blocks the caller until the job ends. Afterwards there are two errors to tell apart: the job
  // itself failing, and the read inside it failing.
  auto joined = job.join();
  if (!joined) return std::unexpected(AppError(ErrorKind::AudioProcessingFailed, joined.error().text));
  if (!*joined) return std::unexpected(joined->error());
  const auto& bytes = **joined;
  // The string holds raw WAV bytes, which may include zeros, so the length is passed explicitly;
  // this is not JSON like the other answers.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string serialize_delete_all_outcome(const DeleteAllOutcome& outcome) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  for (const auto* list : {&outcome.deleted, &outcome.failed}) {
    // The key is chosen by comparing addresses, so two lists with equal contents still get their
    // own names.
    w.key(list == &outcome.deleted ? "deleted" : "failed");
    w.begin_array();
    for (const auto& text : *list) w.string(text);
    w.end_array();
  }
  w.end_object();
  return out;
}

namespace {

// One visited row of the deletion; only a failed re-lookup aborts.
Result<void> delete_one(history::HistoryStore& store, const fs::path& audio_dir, const history::HistoryRecording& row,
                        DeleteAllOutcome& outcome) {
  // A tombstone skips the staged deletion. Its audio goes first and its rows last, so a failure in
  // between leaves the row for another pass.
  if (is_cancelled_tombstone(row)) {
    if (auto removed = history::remove_recording_audio(audio_dir, row.id); !removed) {
      log::warn(history::retention_log_target, "delete-all cancelled audio cleanup remains pending",
                {{"error", display_text(removed.error())}, {"recording_id", row.id}});
      outcome.failed.push_back(row.id);
      // Success here means that the loop may go on; the failure itself is already recorded in the
      // outcome.
      return {};
    }
    if (auto deleted = history::delete_recording_rows(store, row.id); !deleted) {
      log::warn(history::retention_log_target, "delete cancelled tombstone during delete-all",
                {{"error", display_text(deleted.error())}, {"recording_id", row.id}});
      outcome.failed.push_back(row.id);
      return {};
    }
    outcome.deleted.push_back(row.id);
    return {};
  }
  auto done = history::delete_recording_with_staged_audio(store, audio_dir, row);
  if (done) {
    (*done == history::DeleteOutcome::deleted ? outcome.deleted : outcome.failed).push_back(row.id);
    return {};
  }
  // The staged deletion reported an error, which may have come before or after the row went.
  // Looking again decides how to report it, and if that fails too the whole command stops.
  auto again = history::find_recording(store, row.id);
  if (!again) return std::unexpected(again.error());
  if (*again) {
    outcome.failed.push_back(row.id);  // nothing of it went; the reason stays out of the answer
    return {};
  }
  // The row is gone although a step failed, so the id counts as deleted and the error text is
  // listed under failed. Having the id in deleted also gets its usage removed later.
  outcome.deleted.push_back(row.id);
  outcome.failed.push_back(display_text(done.error()));
  return {};
}

// The filter sample's and previews' files and the comparison clips; answers what could not be removed.
std::vector<std::string> remove_audio_work_files(session::AppContext& ctx,
                                                 const std::function<void()>& clear_comparison) {
  const fs::path audio_dir = ctx.audio_dir();
  auto& sysfs = platform::sys_fs();
  std::vector<std::string> failures;
  // A preview rendered for the old generation is dropped when it arrives.
  ctx.aux().retire_filter_previews([&] {
    std::vector<std::string> names(filter_artifact_names.begin(), filter_artifact_names.end());
    auto entries = sysfs.read_dir(audio_dir);
    if (!entries) {
      // A folder that does not exist is no failure, as there is nothing to remove. After any other
      // listing error the six fixed names are still tried; only the generated preview names stay
      // unknown.
      if (entries.error().code != ENOENT) {
        log::warn(history::retention_log_target, "list filter artifacts",
                  {{"error", entries.error().text}, {"path", shown(audio_dir)}});
        failures.push_back(shown(audio_dir));
      }
    } else {
      for (const auto& entry : *entries) {
        if (history::is_generated_filter_preview_name(entry.name)) names.push_back(entry.name);
      }
    }
    for (const auto& name : names) {
      const fs::path path = audio_dir / name;
      // A file that is already absent counts as removed, since most of the fixed names need not
      // exist at a given moment.
      if (auto removed = sysfs.remove_file(path); !removed && removed.error().code != ENOENT) {
        log::warn(history::retention_log_target, "remove filter artifact",
                  {{"error", removed.error().text}, {"file", shown(path)}});
        failures.push_back(shown(path));
      }
    }
  });
  for (auto& failure : history::remove_compare_audio(audio_dir)) failures.push_back(std::move(failure));
  // Called even when files could not be removed. The function must hold a target, as calling an
  // empty std::function throws std::bad_function_call.
  clear_comparison();
  return failures;
}

}  // namespace

Result<DeleteAllOutcome> delete_all_recordings(const platform::AppHandle& app, session::AppContext& ctx,
                                               const std::function<void()>& clear_comparison) {
  // Held until the end. The retention pass of a starting dictation takes the same lock, so it
  // cannot run in the middle of this deletion.
  std::lock_guard owner(ctx.operation_lock());
  // Collected once, before the rows are listed; the same set later decides whether the statistics
  // may be reset as a whole.
  const std::set<std::string> protected_ids = collect_protected_recording_ids(ctx);
  const fs::path audio_dir = ctx.audio_dir();
  DeleteAllOutcome outcome;
  {
    auto store = ctx.history().lock();
    auto rows = history::list_all_recordings(*store);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (protected_ids.contains(row.id)) {
        // A protected recording is left untouched and reported as failed, so the caller learns
        // that it is still there.
        outcome.failed.push_back(row.id);
        continue;
      }
      if (auto visited = delete_one(*store, audio_dir, row, outcome); !visited) {
        // Stops the command with an error, but the rows already deleted are not restored.
        return std::unexpected(visited.error());
      }
    }
  }

  // Checked after the history lock is released. While a session is active the shared work files
  // may be in use, so they are left alone and one fixed text reports that.
  if (session::probe_session_activity(ctx)) {
    outcome.failed.emplace_back(active_audio_samples);
  } else {
    for (auto& failure : remove_audio_work_files(ctx, clear_comparison)) outcome.failed.push_back(std::move(failure));
  }

  {
    // The lock was given up after the row loop, so a row may have been added since. The count is
    // therefore taken afresh and not derived from the outcome.
    auto store = ctx.history().lock();
    bool reset = false;
    // All statistics are reset only when nothing was protected and no row remains. Otherwise usage
    // goes id by id: with three rows of which one is protected, the two deleted ones lose their
    // usage and the third keeps its own.
    if (protected_ids.empty()) {
      auto listed = history::count_recordings(*store, std::nullopt);
      if (!listed) return std::unexpected(listed.error());
      if (*listed == 0) {
        if (auto done = history::reset_usage_statistics(*store); !done) return std::unexpected(done.error());
        reset = true;
      }
    }
    if (!reset) {
      for (const auto& id : outcome.deleted) {
        if (auto done = history::delete_recording_usage(*store, id); !done) return std::unexpected(done.error());
      }
    }
  }
  session::emit_history_changed(app);
  return outcome;
}

}  // namespace murmia::app_history
