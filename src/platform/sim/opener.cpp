#include "platform/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/io_error.h"

extern char** environ;

namespace murmia::platform {
namespace {

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& folder) override {
    if (auto ok = check_openable_folder(folder); !ok) return ok;
    return spawn_xdg_open(folder.string());
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (auto ok = check_openable_url(url); !ok) return ok;
    return spawn_xdg_open(std::string(url));
  }

 private:
  static std::expected<void, std::string> spawn_xdg_open(std::string target) {
    std::string program = "xdg-open";
    // A target that starts with '-' would be read as an option of xdg-open; a path is made explicit instead.
    if (target.starts_with('-')) target = "./" + target;
    std::vector<char*> argv{program.data(), target.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc == ENOENT) return std::unexpected(std::string("xdg-open not found"));
    if (rc != 0) return std::unexpected(io_error_from_errno(rc).text);
    // Reaped by a detached waiter, so an opener that lingers never holds the caller.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() {
  static auto opener = std::make_shared<SystemOpener>();
  return opener;
}

}  // namespace murmia::platform
