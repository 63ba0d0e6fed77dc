/*
 * Gives a comparison run its own copy of the clip and measures that copy. The target is created
 * first, then the source is opened and streamed across, both are closed, and only then is the copy
 * probed for its duration. A failed open or transfer goes through one shared clean-up, while a
 * failed close or probe removes the copy itself.
 */
#include "app/compare/compare_audio.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "audio/wav_file.h"
#include "platform/fs.h"
#include "platform/panic.h"
#include "platform/path_text.h"

namespace murmia::compare {

namespace {

constexpr std::size_t copy_buffer_bytes = 8192;

AppError io_failure(const platform::IoError& error) { return storage_failed(error.text); }

// Streams the whole source into the copy through one buffer; a read the system interrupted is repeated.
std::expected<void, platform::IoError> copy_stream(platform::File& source, platform::File& copy) {
  std::array<std::byte, copy_buffer_bytes> buffer{};
  for (;;) {
    auto got = source.read(buffer);
    if (!got) {
      if (got.error().code == EINTR) continue;
      return std::unexpected(got.error());
    }
    if (*got == 0) return {};
    // Only the bytes of this read are written: 20000 bytes may arrive as 8192, 8192 and 3616, and
    // the rest of the buffer is then stale.
    if (auto written = copy.write_all(std::span<const std::byte>(buffer.data(), *got)); !written) {
      return std::unexpected(written.error());
    }
  }
}

}  // namespace

std::string compare_run_file_name(std::string_view run_id) { return fmt::format("model-compare.{}.stt.wav", run_id); }

Result<platform::Duration> prepare_compare_audio(CompareAudioJob job) {
  if (!job.upload_path.has_parent_path()) platform::panic("generated compare path");
  // Must come out equal to upload_path, because the probe and its clean-up below use upload_path.
  const auto copy_path = job.upload_path.parent_path() / compare_run_file_name(job.run_id);
  auto& fs = platform::sys_fs();

  platform::OpenMode create;
  create.write = true;
  create.create_new = true;
  auto copy = fs.open(copy_path, create);
  // Returns before discard can run, so a file that was already there is not removed.
  if (!copy) return std::unexpected(io_failure(copy.error()));

  // Closes what is still open and removes the copy; a removal that fails leaves the first failure standing.
  auto discard = [&](platform::File* source, const platform::IoError& error) {
    if (source) (void)source->close();
    (void)copy->close();
    (void)fs.remove_file(copy_path);
    return std::unexpected(io_failure(error));
  };

  platform::OpenMode read_only;
  read_only.read = true;
  auto source = fs.open(platform::path_of_name(job.source_path), read_only);
  if (!source) return discard(nullptr, source.error());
  if (auto copied = copy_stream(*source, *copy); !copied) return discard(&*source, copied.error());
  (void)source->close();
  // Closing can report a write error that came late, so it counts as a failed copy.
  if (auto closed = copy->close(); !closed) {
    (void)fs.remove_file(copy_path);
    return std::unexpected(io_failure(closed.error()));
  }

  auto ms = audio::probe_wav_duration(job.upload_path);
  if (!ms) {
    (void)fs.remove_file(job.upload_path);
    return std::unexpected(ms.error());
  }
  return std::chrono::duration_cast<platform::Duration>(std::chrono::milliseconds(*ms));
}

}  // namespace murmia::compare
