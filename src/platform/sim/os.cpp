#include "platform/os.h"

#include <sys/random.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/sim/os_probe.h"
#include "platform/text.h"

namespace murmia::platform {
namespace {

std::mutex override_mutex;
std::optional<std::uint16_t> language_override;
std::map<std::string, std::optional<std::string>, std::less<>> env_overrides;
std::atomic<int> random_failure_errno{0};
std::atomic<int> random_failures{0};

std::optional<std::string> raw_env(std::string_view name) {
  {
    std::lock_guard lock(override_mutex);
    if (auto it = env_overrides.find(name); it != env_overrides.end()) return it->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::uint16_t get_user_default_ui_language() {
  {
    std::lock_guard lock(override_mutex);
    if (language_override) return *language_override;
  }
  // The first set, non-empty variable of the usual order decides; LANGUAGE is a list, its first entry counts.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = raw_env(name);
    if (!value || value->empty()) continue;
    std::string first = value->substr(0, value->find(':'));
    if (first.empty()) continue;
    return first.rfind("ru", 0) == 0 ? 0x0419 : 0x0409;
  }
  return 0x0409;
}

std::optional<std::string> env(std::string_view name) {
  auto value = raw_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / identifier;
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
  }
  return std::unexpected(std::string("could not determine the application data folder"));
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::vector<std::string> process_arguments() {
  // The kernel's copy: every argument ends in a NUL byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  return args;
}

std::filesystem::path current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<void, IoError> fill_random(std::span<std::byte> out) {
  if (random_failures.load() > 0) {
    random_failures.fetch_sub(1);
    return std::unexpected(io_error_from_errno(random_failure_errno.load()));
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace sim {
void set_ui_language(std::optional<std::uint16_t> langid) {
  std::lock_guard lock(override_mutex);
  language_override = langid;
}
void set_env(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(override_mutex);
  env_overrides[std::move(name)] = std::move(value);
}
void clear_env_overrides() {
  std::lock_guard lock(override_mutex);
  env_overrides.clear();
}
void fail_random(int errno_value, int count) {
  random_failure_errno.store(errno_value);
  random_failures.store(count);
}
}  // namespace sim

}  // namespace murmia::platform
