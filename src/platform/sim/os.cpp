#include "platform/os.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/detail/os_overrides.h"
#include "platform/text.h"

namespace murmia::platform {
namespace {

std::optional<std::string> raw_env(std::string_view name) {
  if (auto overridden = detail::env_override(name)) return *overridden;
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::uint16_t get_user_default_ui_language() {
  if (auto overridden = detail::ui_language_override()) return *overridden;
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

void bound_allocator_arenas() {
#if defined(__GLIBC__)
  // glibc gives each thread that allocates an arena of its own (up to eight per core), and an arena hands its
  // freed pages back to the system only from its top. The program's many short-lived threads (a stop, a
  // delivery, each notification) each leave memory in the arena they were given, so the resident set kept growing
  // over the first hundred dictations without any leak. Two arenas hold it flat; the program's threads allocate
  // little at once, so they seldom wait for each other. MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Blocks of a megabyte or more (a long transcript, its UTF-16 and JSON forms, an answer body) are mapped on
  // their own, so they go back to the system the moment they are freed. glibc would otherwise raise its mapping
  // threshold after the first such free, and later ones would stay in the heap, held long after their work.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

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

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::expected<void, IoError> fill_random(std::span<std::byte> out) {
  if (auto failure = detail::take_random_failure()) return std::unexpected(std::move(*failure));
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

}  // namespace murmia::platform
