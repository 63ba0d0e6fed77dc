// The WAV readers over paths that are no regular file: a FIFO (POSIX) and a character device.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "audio/wav_file.h"
#include "platform/testing/hang_guard.h"
#include "support/temp_dir.h"

namespace murmia::audio {
namespace {

using murmia::testing::TempDir;

template <class T>
std::optional<AppError> refusal(const std::expected<T, AppError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each reader answers at once for a path that is no regular file: a FIFO without a writer would otherwise hold
// the open forever. The call runs on its own thread so that a fault shows as a failure, not a hung suite.
TEST(WavFile, APathThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir;
  const auto fifo = dir / "fifo.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path device = "/dev/null";
  ASSERT_TRUE(std::filesystem::is_character_file(device));
  const std::pair<const char*, std::function<std::optional<AppError>(const std::filesystem::path&)>> readers[] = {
      {"validate", [](const std::filesystem::path& p) { return refusal(validate_capture_wav(p)); }},
      {"probe", [](const std::filesystem::path& p) { return refusal(probe_wav_duration(p)); }},
      {"read", [](const std::filesystem::path& p) { return refusal(read_capture_wav(p)); }},
  };
  for (const auto& path : {fifo, device}) {
    for (const auto& [name, read] : readers) {
      SCOPED_TRACE(path.string() + " " + name);
      auto answer = std::make_shared<std::promise<std::optional<AppError>>>();
      auto future = answer->get_future();
      std::thread([answer, read = read, path] { answer->set_value(read(path)); }).detach();
      ASSERT_EQ(future.wait_for(platform::probes::hang_guard), std::future_status::ready) << "the reader hangs";
      EXPECT_EQ(future.get(), std::optional(storage_failed("WAV path is not a regular file")));
    }
  }
  // A directory keeps the system's own text.
  EXPECT_EQ(validate_capture_wav(dir.path()).error().detail(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace murmia::audio
