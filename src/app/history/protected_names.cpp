/*
 * Builds one set of file names from the context's running work: names that parts of the context
 * report themselves, names derived from a recording id plus a known ending, and names found by
 * listing the audio folder. Derived names are added without checking that the file exists, so a
 * file about to be created is covered too. The folder is listed only while a transcription or the
 * filter sample runs.
 */
#include "app/history/protected_names.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "app/history/startup_recovery.h"
#include "app/session/app_context.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace murmia::app_history {

history::ProtectedNames collect_protected_audio_names(session::AppContext& ctx) {
  history::ProtectedNames names;
  for (const auto& name : ctx.aux().audio_files_in_use()) names.insert(name);

  const std::set<RecordingId> running = ctx.recordings().transcribing_ids();
  static constexpr std::array<std::string_view, 8> running_endings = {
      ".raw.wav",     ".processed.wav",     ".raw.stt.wav",     ".processed.stt.wav",
      ".raw.wav.tmp", ".processed.wav.tmp", ".raw.stt.wav.tmp", ".processed.stt.wav.tmp"};
  // These names are protected even when the folder listing below fails.
  for (const auto& id : running) {
    for (const auto ending : running_endings) names.insert(id.text() + std::string(ending));
  }
  if (!running.empty()) {
    // Whatever else a running transcription writes under its id ("<id>." and anything).
    if (auto entries = platform::sys_fs().read_dir(ctx.audio_dir())) {
      for (const auto& entry : *entries) {
        const std::string name = platform::lossy_utf8(entry.name);
        for (const auto& id : running) {
          const std::string& text = id.text();
          // The dot keeps one id from matching a longer one: for id "ab1", "ab1.x.wav" matches but
          // "ab10.raw.wav" does not.
          if (name.size() > text.size() && name.starts_with(text) && name[text.size()] == '.') {
            names.insert(name);
            break;
          }
        }
      }
    }
  }

  if (auto active = ctx.dictation().active_recording_id()) {
    // The running dictation's stream writes the processed and upload files under their temporary names.
    for (const std::string_view ending :
         {".raw.wav", ".processed.wav", ".raw.wav.tmp", ".wav.tmp", ".processed.wav.tmp", ".processed.stt.wav.tmp"}) {
      names.insert(active->text() + std::string(ending));
    }
  }

  for (const char* fixed :
       {"filter-sample.wav", "filter-sample.wav.tmp", "filter-preview.wav", "filter-preview.wav.tmp",
        "filter-preview-original.wav", "filter-preview-original.wav.tmp"}) {
    names.insert(fixed);
  }

  for (auto& name : ctx.aux().live_preview_names()) names.insert(std::move(name));

  if (ctx.aux().filter_sample_running()) {
    if (auto entries = platform::sys_fs().read_dir(ctx.audio_dir())) {
      for (const auto& entry : *entries) {
        std::string name = platform::lossy_utf8(entry.name);
        // The prefix is 15 characters and ends in a dash, so "filter-preview.wav" does not match
        // here; the fixed list above adds it.
        if (name.size() >= 15 && name.starts_with("filter-preview-")) names.insert(std::move(name));
      }
    }
  }

  for (auto& name : ctx.comparison().compare_protected_names()) names.insert(std::move(name));
  return names;
}

}  // namespace murmia::app_history
