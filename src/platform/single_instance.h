// One running program per user. The first process holds a lock for its whole life and listens for later launches
// (on Linux a lock file and a Unix socket beside it in a private folder; on Windows a named mutex in the session's
// namespace and a named pipe only the user can open, both named from the user and the folder); a later launch
// finds the lock taken, hands its arguments and working folder over and ends with status 0. Only a process of the
// same user may hand over.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace murmia::platform {

struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// Linux: "${XDG_RUNTIME_DIR:-/tmp}/murmia-<uid>". Windows: "Murmia\instance" in the user's local application data
// folder.
std::filesystem::path default_single_instance_dir();

class SingleInstance {
 public:
  enum class Outcome { primary, handed_over };

  // Takes the lock, or hands `args` and the working folder to the holder. `on_second_launch` runs on the
  // listener's thread for every accepted hand-over (the caller posts it to the main loop). A folder that is not
  // a directory of this user's that nobody else can enter, or a holder that cannot be reached, is an error.
  static std::expected<std::pair<Outcome, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::filesystem::path& folder, std::span<const std::string> args,
      std::function<void(SecondLaunch)> on_second_launch);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The backend's lock and listener.
  struct Held;

 private:
  explicit SingleInstance(std::unique_ptr<Held> held);

  std::unique_ptr<Held> held_;
};

// The longest hand-over message a holder reads.
inline constexpr std::size_t max_second_launch_bytes = 1 << 20;

// The hand-over message: {"argv": [...], "cwd": "..."}; invalid UTF-8 is replaced. None for anything else.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view text);

}  // namespace murmia::platform
