/*
 * Makes one pass over the audio folder. The retention rows and the protected names are turned into
 * rules before the folder is listed, then each entry that is not a directory gets a verdict, which
 * settle_orphan_entry carries out on disk. Trouble with one file does not stop the loop.
 */
#include "history/orphan_audio.h"

#include <cerrno>

#include "history/detail/retention_rules.h"
#include "history/filter_preview.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace murmia::history {

namespace fs = std::filesystem;

using detail::OrphanRules;
using detail::shown;
using detail::staged_stored_name;

bool is_filter_artifact_name(std::string_view name) {
  if (name == "filter-sample.wav") return true;
  // The prefix is itself 14 characters long, so a bare "filter-preview" gets as far as the last
  // test.
  return name.size() >= 14 && name.starts_with("filter-preview") && !is_generated_filter_preview_name(name);
}

namespace {

void defer_entry(const std::string& message) {
  log::warn(retention_log_target, "orphan audio cleanup left an entry for a later pass", {{"error", message}});
}

}  // namespace

// Returns true in one case only, when a staged file was renamed back; removals, kept files and
// failures all give false.
bool detail::settle_orphan_entry(const fs::path& audio_dir, std::string_view raw_name,
                                 OrphanVerdict verdict, bool stored_referenced, bool name_protected) {
  auto& sysfs = platform::sys_fs();
  const fs::path path = audio_dir / platform::path_of_name(raw_name);
  switch (verdict) {
    case OrphanVerdict::keep:
      break;
    // A failed removal is dropped here without a log entry, unlike in the cases below.
    case OrphanVerdict::remove:
      (void)sysfs.remove_file(path);
      break;
    case OrphanVerdict::remove_generated:
      if (auto removed = sysfs.remove_file(path); !removed) {
        defer_entry("could not remove generated filter preview " + shown(path) + ": " + removed.error().text);
      }
      break;
    case OrphanVerdict::staged: {
      // The marker is ASCII, so it stands at the same place in the raw bytes, which name the file.
      const fs::path stored_path = audio_dir / platform::path_of_name(raw_name.substr(0, raw_name.find(delete_pending_marker)));
      if (stored_referenced) {
        // The target is checked first because a POSIX rename silently replaces an existing file.
        // Links are not followed, so a dangling link also counts as taking the name.
        if (sysfs.metadata(stored_path, platform::Follow::no)) {
          defer_entry("cannot recover staged audio " + shown(path) + " because " + shown(stored_path) +
                      " already exists");
        } else if (auto renamed = sysfs.rename(path, stored_path); !renamed) {
          log::warn(retention_log_target, "restore staged audio during orphan cleanup",
                    {{"error", renamed.error().text}, {"file", shown(path)}});
          defer_entry("could not restore staged audio " + shown(path) + ": " + renamed.error().text);
        } else {
          return true;
        }
      } else if (!name_protected) {
        // ENOENT means the file is already gone, which is the wanted result, so it is not logged.
        if (auto removed = sysfs.remove_file(path); !removed && removed.error().code != ENOENT) {
          defer_entry("could not remove staged audio " + shown(path) + ": " + removed.error().text);
        }
      }
      break;
    }
  }
  return false;
}

Result<void> cleanup_orphan_audio(HistoryStore& store, const fs::path& audio_dir,
                                  const ProtectedNames& protected_names) {
  auto rows = list_retention_rows(store);
  if (!rows) return std::unexpected(rows.error());
  const OrphanRules rules(*rows, protected_names);
  auto& sysfs = platform::sys_fs();
  if (!sysfs.metadata(audio_dir, platform::Follow::yes)) return {};
  auto entries = sysfs.read_dir(audio_dir);
  if (!entries) return std::unexpected(storage_failed(entries.error().text));
  for (const auto& entry : *entries) {
    if (entry.type == platform::FileType::directory) continue;
    // The rules judge the readable text, while the raw name goes along to find the file, since a
    // lossy conversion may not lead back to it.
    const std::string name = platform::lossy_utf8(entry.name);
    const auto verdict = rules.verdict(name);
    (void)detail::settle_orphan_entry(audio_dir, entry.name, verdict,
                                      verdict == OrphanRules::Verdict::staged &&
                                          rules.referenced(*staged_stored_name(name)),
                                      rules.is_protected(name));
  }
  return {};
}

}  // namespace murmia::history
