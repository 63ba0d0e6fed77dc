// Rendering a filter sample into a pair of preview files (as recorded and through the active preset, matched in
// loudness), the preview registry that decides which render may keep its files, and the "preview_dsp" command's
// body. Renders block on file I/O and filtering and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/session/app_context_fwd.h"
#include "core/app_error.h"
#include "history/filter_preview.h"
#include "platform/runtime.h"

namespace murmia::aux_captures {

// One rendered preview. Holding it keeps its files; the last holder of the guard removes them.
struct FilterPreview {
  std::string original_path;
  std::string processed_path;
  std::shared_ptr<history::GeneratedFilterPreview> guard;
  std::uint64_t nonce = 0;
  float peak = 0.0f;
  float rms = 0.0f;
  std::uint32_t clip_count = 0;
};

// {"originalPath","processedPath","peak","rms","clipCount","nonce"} in that order; shortest floats, null for a
// float that is not finite, the nonce as a plain number.
std::string serialize_filter_result(const FilterPreview& preview);

// Renders `sample_path`; only the newest render registers, older ones and renders during the exit end Cancelled
// without files.
Result<FilterPreview> render_filter_preview(session::AppContext& ctx, const std::filesystem::path& sample_path);

// The stored filter sample rendered again: none when there is no sample file. micTune is checked first.
Result<std::optional<FilterPreview>> preview_filter_sample(session::AppContext& ctx);

// "filter-sample.wav" in the audio folder.
std::filesystem::path filter_sample_path(const session::AppContext& ctx);

// The command body: the render on the blocking pool; null, the preview's JSON, or the error.
Result<std::string> preview_dsp(std::shared_ptr<session::AppContext> ctx, platform::Runtime& runtime);

// The text of a failed blocking task, as the commands report it.
AppError blocking_task_failed(ErrorKind kind, const platform::JoinError& error);

}  // namespace murmia::aux_captures
