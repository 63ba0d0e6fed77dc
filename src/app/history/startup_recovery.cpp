#include "app/history/startup_recovery.h"

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "app/history/cancelled_cleanup.h"
#include "app/session/failure.h"
#include "app/session/log_target.h"
#include "app/session/recording_row.h"
#include "audio/wav_file.h"
#include "core/uuid.h"
#include "history/audio_file.h"
#include "history/history_page.h"
#include "history/orphan_audio.h"
#include "history/retention.h"
#include "history/retention_pass.h"
#include "history/staged_delete.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"
#include "settings/settings_validation.h"

namespace murmia::app_history {

namespace fs = std::filesystem;
using history::HistoryRecording;
using history::RecordingStatus;

namespace {

constexpr int enoent = 2;
constexpr std::uint64_t header_size = 44;

// A file, neither a folder nor a symbolic link (the link itself is looked at).
bool is_plain_file(const fs::path& path) {
  auto meta = platform::sys_fs().metadata(path, platform::Follow::no);
  return meta && meta->type == platform::FileType::regular;
}

// The partial name of a final ".wav" name: the extension "wav" becomes "wav.tmp".
fs::path partial_of(const fs::path& final_path) {
  fs::path partial = final_path;
  partial += ".tmp";
  return partial;
}

std::optional<fs::path> resolved(const fs::path& audio_dir, const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return history::resolve_audio_file(audio_dir, *stored);
}

// The names in the audio folder that may be partial captures, from one listing: a row whose partial name is not
// among them has no partial file, which spares a look per row. Recovery never creates such a name, so the listing
// taken before the rows are walked stays a safe filter; a name it holds is still looked at when its row comes up.
// Names are compared in ASCII lower case, as a folder that ignores case would match them; a listing with another
// kind of candidate name, or a folder that cannot be listed, gives no filter, and then every row is looked at.
using PartialNames = std::optional<std::unordered_set<std::string>>;

std::optional<std::string> ascii_folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

PartialNames list_partial_names(const fs::path& audio_dir) {
  auto entries = platform::sys_fs().read_dir(audio_dir);
  if (!entries) return std::nullopt;
  std::unordered_set<std::string> names;
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::directory) continue;
    auto folded = ascii_folded(entry.name);
    if (!folded) {
      // Only text that may fold onto ".wav.tmp" in some other way needs the safe path.
      if (entry.name.size() >= 4 && ascii_folded(entry.name.substr(entry.name.size() - 4)) != ".tmp") continue;
      return std::nullopt;
    }
    if (folded->ends_with(".wav.tmp")) names.insert(std::move(*folded));
  }
  return names;
}

bool partial_present(const fs::path& audio_dir, const HistoryRecording& row, const PartialNames& listed) {
  if (!row.raw_audio_path) return false;
  // A stored name that maps into the folder is the file's own name, so its partial is that name with ".tmp".
  if (listed) {
    auto folded = ascii_folded(*row.raw_audio_path);
    if (folded && !listed->contains(*folded += ".tmp")) return false;
  }
  auto final_path = resolved(audio_dir, row.raw_audio_path);
  return final_path && final_path->extension() == ".wav" && is_plain_file(partial_of(*final_path));
}

std::uint32_t le32(const std::array<std::byte, 44>& h, std::size_t at) {
  return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
         static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
}
std::uint16_t le16(const std::array<std::byte, 44>& h, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(h[at]) | static_cast<std::uint16_t>(h[at + 1]) << 8);
}
bool tag_at(const std::array<std::byte, 44>& h, std::size_t at, const char* tag) {
  return std::memcmp(h.data() + at, tag, 4) == 0;
}

// Only the header the capture writer writes: mono 16-bit PCM at 48 kHz; the sizes may be stale.
bool capture_header(const std::array<std::byte, 44>& h) {
  return tag_at(h, 0, "RIFF") && tag_at(h, 8, "WAVE") && tag_at(h, 12, "fmt ") && le32(h, 16) == 16 &&
         le16(h, 20) == 1 && le16(h, 22) == 1 && le32(h, 24) == 48000 && le16(h, 34) == 16 && tag_at(h, 36, "data");
}

void warn_repair(const fs::path& partial, const platform::IoError& e) {
  log::warn(session::log_target, "failed to repair partial capture",
            {{"error", error_kind_message(storage_failed(e.text))}, {"path", platform::display_path(partial)}});
}

std::expected<void, platform::IoError> write_le32_at(platform::File& file, std::uint64_t offset, std::uint32_t v) {
  if (auto at = file.seek(static_cast<std::int64_t>(offset), SEEK_SET); !at) return std::unexpected(at.error());
  const std::array<std::byte, 4> bytes{std::byte(v & 0xff), std::byte((v >> 8) & 0xff), std::byte((v >> 16) & 0xff),
                                       std::byte((v >> 24) & 0xff)};
  return file.write_all(bytes);
}

// Reads exactly 44 bytes; false at an early end.
std::expected<bool, platform::IoError> read_header(platform::File& file, std::array<std::byte, 44>& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = file.read(std::span<std::byte>(out.data() + got, out.size() - got));
    if (!n) {
      if (n.error().code == EINTR) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

// Cuts the partial file to whole samples within the limit and writes its sizes. False when it was left as it
// was (too short, another header) or a step failed (already logged).
bool repair_partial(const fs::path& partial, std::uint64_t& sample_bytes, bool& truncated) {
  platform::OpenMode mode;
  mode.read = true;
  mode.write = true;
  mode.nofollow = true;
  auto file = platform::sys_fs().open(partial, mode);
  if (!file) {
    warn_repair(partial, file.error());
    return false;
  }
  auto meta = file->metadata();
  if (!meta) {
    warn_repair(partial, meta.error());
    return false;
  }
  if (meta->size < header_size) return false;
  std::array<std::byte, 44> header{};
  auto read = read_header(*file, header);
  if (!read) {
    warn_repair(partial, read.error());
    return false;
  }
  if (!*read || !capture_header(header)) return false;
  const std::uint64_t n = std::min(meta->size - header_size, capture_sample_limit);
  const std::uint64_t kept = n & ~std::uint64_t{1};
  truncated = meta->size - header_size > capture_sample_limit - 1;
  auto step = file->set_len(header_size + kept);
  if (step) step = write_le32_at(*file, 4, static_cast<std::uint32_t>(kept + 36));
  if (step) step = write_le32_at(*file, 40, static_cast<std::uint32_t>(kept));
  if (step) step = file->sync_all();
  if (step) step = file->close();
  if (!step) {
    warn_repair(partial, step.error());
    return false;
  }
  sample_bytes = n;
  return true;
}

// The first of the row's audio files that is a plain file whose real path lies inside the audio folder.
Result<std::optional<fs::path>> find_row_audio(const fs::path& audio_dir, const HistoryRecording& row) {
  for (const auto* stored : {&row.raw_audio_path, &row.processed_audio_path}) {
    auto path = resolved(audio_dir, *stored);
    if (!path || !is_plain_file(*path)) continue;
    auto real = platform::sys_fs().canonicalize(*path);
    if (!real) return std::unexpected(storage_failed(real.error().text));
    auto real_dir = platform::sys_fs().canonicalize(audio_dir);
    if (!real_dir) return std::unexpected(storage_failed(real_dir.error().text));
    const auto rel = real->lexically_relative(*real_dir);
    if (rel.empty() || *rel.begin() == "..") return std::unexpected(storage_failed("audio path escaped"));
    return *path;
  }
  return std::optional<fs::path>{};
}

// `rows`: the listing of every recording as it stands now.
Result<void> recover_interrupted(history::HistoryStore& store, const fs::path& audio_dir,
                                 Result<std::vector<HistoryRecording>> rows) {
  if (!rows) return std::unexpected(rows.error());
  const PartialNames listed = list_partial_names(audio_dir);
  for (auto& row : *rows) {
    if (is_cancelled_tombstone(row)) continue;
    const bool partial = partial_present(audio_dir, row, listed);
    if (row.status == RecordingStatus::failed) {
      const std::int64_t stored_duration = row.duration_ms;
      if (partial) (void)salvage_partial_capture(audio_dir, row);
      if (stored_duration <= 0) session::restore_capture_duration(audio_dir, row);
      if (row.duration_ms > 0 && row.duration_ms != stored_duration) {
        if (auto written = session::commit_recovered_duration(store, row); !written) {
          log::warn(session::log_target, "defer restoring failed capture duration",
                    {{"error", error_kind_message(written.error())}, {"recording_id", row.id}});
        }
      }
      continue;
    }
    const bool handled = row.status == RecordingStatus::processing ||
                         (row.status == RecordingStatus::completed && partial) ||
                         (row.status == RecordingStatus::interrupted && (partial || row.duration_ms <= 0));
    if (!handled) continue;
    const bool truncated = salvage_partial_capture(audio_dir, row);
    session::restore_capture_duration(audio_dir, row);
    auto audio = find_row_audio(audio_dir, row);
    if (!audio) {
      log::warn(session::log_target, "preserve stale recording after audio lookup failure",
                {{"error", error_kind_message(audio.error())}, {"recording_id", row.id}});
      continue;
    }
    if (*audio) {
      if (auto written = session::commit_recovered_interrupted(store, row, truncated); !written) {
        return std::unexpected(written.error());
      }
    } else if (row.status == RecordingStatus::processing) {
      if (auto deleted = history::delete_history_entry(store, audio_dir, row); !deleted) {
        log::warn(session::log_target, "preserve stale processing history and usage after atomic deletion failure",
                  {{"error", error_kind_message(deleted.error())}, {"recording_id", row.id}});
      }
    }
  }
  return {};
}

// A clip number: decimal, at least 1, in its own form (no sign, no leading zero).
std::optional<std::uint64_t> clip_number(std::string_view digits) {
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool salvage_partial_capture(const fs::path& audio_dir, HistoryRecording& row) {
  auto final_path = resolved(audio_dir, row.raw_audio_path);
  if (!final_path) return false;
  auto& sysfs = platform::sys_fs();
  auto final_meta = sysfs.metadata(*final_path, platform::Follow::no);
  if (final_meta) {
    if (final_meta->type != platform::FileType::regular) return false;
    if (auto ms = audio::probe_wav_duration(*final_path)) row.duration_ms = static_cast<std::int64_t>(*ms);
    return final_meta->size > header_size + capture_sample_limit - 1;
  }
  if (final_meta.error().code != enoent) return false;
  if (final_path->extension() != ".wav") return false;
  const fs::path partial = partial_of(*final_path);
  if (!is_plain_file(partial)) return false;
  std::uint64_t sample_bytes = 0;
  bool truncated = false;
  if (!repair_partial(partial, sample_bytes, truncated)) return false;
  if (auto renamed = sysfs.rename(partial, *final_path); !renamed) {
    if (auto copied = sysfs.copy(partial, *final_path); !copied) {
      log::warn(session::log_target, "failed to salvage partial capture",
                {{"error", error_kind_message(storage_failed(copied.error().text))},
                 {"rename_error", error_kind_message(storage_failed(renamed.error().text))},
                 {"path", platform::display_path(partial)}});
      return false;
    }
  }
  row.duration_ms = static_cast<std::int64_t>(sample_bytes / 96);
  return truncated;
}

Result<void> recover_staged_deletions(const fs::path& audio_dir,
                                      const std::function<bool(const std::string&)>& is_referenced) {
  auto& sysfs = platform::sys_fs();
  if (!sysfs.metadata(audio_dir, platform::Follow::yes)) return {};
  auto entries = sysfs.read_dir(audio_dir);
  if (!entries) return std::unexpected(storage_failed(entries.error().text));
  std::vector<std::string> messages;
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::directory) continue;
    // The marker is ASCII, so its place in the raw bytes is its place in the lossy text; the raw bytes are the
    // names every file operation below uses.
    const std::string_view raw = entry.name;
    const auto at = raw.find(staged_delete_marker);
    if (at == std::string_view::npos) continue;
    const std::string_view unstaged = raw.substr(0, at);
    if (!unstaged.ends_with(".wav") || at + staged_delete_marker.size() >= raw.size()) continue;
    const fs::path staged_path = audio_dir / platform::path_of_name(raw);
    const fs::path unstaged_path = audio_dir / platform::path_of_name(unstaged);
    const std::string staged_shown = platform::display_path(staged_path);
    if (platform::is_valid_utf8(unstaged) && is_referenced(std::string(unstaged))) {
      if (!sysfs.metadata(unstaged_path, platform::Follow::no)) {
        if (auto renamed = sysfs.rename(staged_path, unstaged_path); !renamed) {
          messages.push_back("could not restore staged audio " + staged_shown + ": " + renamed.error().text);
        }
      } else {
        messages.push_back("cannot recover staged audio " + staged_shown + " because " +
                           platform::display_path(unstaged_path) + " already exists");
      }
    } else if (auto removed = sysfs.remove_file(staged_path); !removed && removed.error().code != enoent) {
      messages.push_back("could not remove staged audio " + staged_shown + ": " + removed.error().text);
    }
  }
  if (messages.empty()) return {};
  std::string joined;
  for (const auto& m : messages) {
    if (!joined.empty()) joined += "; ";
    joined += m;
  }
  return std::unexpected(storage_failed(joined));
}

Result<std::uint64_t> scan_compare_clip_number(const fs::path& audio_dir) {
  auto entries = platform::sys_fs().read_dir(audio_dir);
  if (!entries) return std::unexpected(storage_failed(entries.error().text));
  static constexpr std::string_view prefix = "model-compare.";
  static constexpr std::array<std::string_view, 6> endings = {".raw.wav",     ".stt.wav",     ".listen.wav",
                                                              ".raw.wav.tmp", ".stt.wav.tmp", ".listen.wav.tmp"};
  std::uint64_t highest = 0;
  for (const auto& entry : *entries) {
    std::string_view name = entry.name;
    if (!platform::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    for (const auto ending : endings) {
      if (!name.ends_with(ending)) continue;
      if (auto n = clip_number(name.substr(0, name.size() - ending.size()))) highest = std::max(highest, *n);
      break;
    }
  }
  return highest;
}

Result<void> startup_orphan_cleanup(history::HistoryStore& store, const fs::path& audio_dir) {
  return history::cleanup_orphan_audio(store, audio_dir, {});
}

Result<void> startup_retention_pass(history::HistoryStore& store, const fs::path& audio_dir,
                                    const settings::AppSettings& settings) {
  auto pass = history::apply_retention(store, audio_dir, history::parse_retention_days(settings.retention),
                                       settings::parse_storage_limit(settings.storage_limit), {}, {});
  if (!pass) return std::unexpected(pass.error());
  // The start-up clean-up and this pass saw the whole folder: the passes over changes start from here.
  return history::rebuild_retention_record(store, audio_dir, {});
}

Result<std::uint64_t> run_startup_recovery(history::HistoryStore& store, const fs::path& audio_dir,
                                           settings::LoadedSettings& loaded) {
  if (auto checked = settings::apply_history_recording_count(
          loaded, [&] { return history::count_recordings(store, std::nullopt); });
      !checked) {
    return std::unexpected(checked.error());
  }

  // Reading every row is the costly part of these steps, so a listing is read again only when a step before
  // may have changed the rows: staged deletions touch files only, and only a tombstone's clean-up writes rows.
  auto rows = history::list_all_recordings(store);
  bool staged_ok = false;
  if (!rows) {
    log::warn(session::log_target, "recover pending staged audio deletions",
              {{"error", error_kind_message(rows.error())}});
  } else {
    // The referenced names are gathered when the folder holds a staged file, which is seldom.
    std::optional<std::unordered_set<std::string_view>> referenced;
    auto is_referenced = [&](const std::string& name) {
      if (!referenced) {
        referenced.emplace();
        referenced->reserve(2 * rows->size());
        for (const auto& row : *rows) {
          if (row.raw_audio_path) referenced->insert(*row.raw_audio_path);
          if (row.processed_audio_path) referenced->insert(*row.processed_audio_path);
        }
      }
      return referenced->contains(name);
    };
    if (auto recovered = recover_staged_deletions(audio_dir, is_referenced); !recovered) {
      log::warn(session::log_target, "recover pending staged audio deletions",
                {{"error", error_kind_message(recovered.error())}});
    } else {
      staged_ok = true;
    }
  }

  if (!rows) rows = history::list_all_recordings(store);
  bool tombstones_seen = false;
  if (!rows) {
    log::warn(session::log_target, "list cancelled records for startup cleanup",
              {{"error", error_kind_message(rows.error())}});
  } else {
    for (const auto& row : *rows) {
      if (!is_cancelled_tombstone(row)) continue;
      tombstones_seen = true;
      if (!cleanup_cancelled_recording(store, audio_dir, RecordingId(row.id))) {
        log::warn(session::log_target, "cancelled startup cleanup remains pending", {{"recording_id", row.id}});
      }
    }
  }

  if (!rows || tombstones_seen) rows = history::list_all_recordings(store);
  if (auto recovered = recover_interrupted(store, audio_dir, std::move(rows)); !recovered) {
    return std::unexpected(recovered.error());
  }

  // Counted before the orphan clean-up removes stray clips, so a later clip never takes a number a removed one had.
  auto clip_number = scan_compare_clip_number(audio_dir);
  if (!loaded.settings_recovered && staged_ok) {
    auto done = startup_orphan_cleanup(store, audio_dir);
    if (done) done = startup_retention_pass(store, audio_dir, loaded.settings);
    if (!done)
      log::warn(session::log_target, "startup audio maintenance deferred",
                {{"error", error_kind_message(done.error())}});
  }

  return clip_number;
}

}  // namespace murmia::app_history
