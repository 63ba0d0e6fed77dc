/*
 * Lets one process per folder be the primary and passes later launches on to it. A file lock
 * decides who is primary; a process that finds it taken connects to the socket in the same folder,
 * sends its arguments and working directory as one line and waits for "ok". In the primary, a
 * listener thread takes each connection, checks the sender's user, decodes the line, runs the
 * callback and then acknowledges. The lock must be held before the socket path is touched, and it
 * is released last.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/os.h"

namespace murmia::platform {
namespace {

constexpr std::string_view single_instance_log_target = "murmia_lib::platform::single_instance";
constexpr int io_timeout_ms = 5000;

// Reads errno, so it has to be called before anything else, such as close, can change it.
std::string errno_text(std::string_view what) {
  return fmt::format("{}: {} (os error {})", what, std::strerror(errno), errno);
}

// Reads until EOF, a newline or the limit, each wait bounded.
std::optional<std::string> read_message(int fd) {
  std::string data;
  char buffer[4096];
  // Checked between reads, so the data can pass the limit by up to one buffer, and a newline in
  // that last piece still completes the message.
  while (data.size() <= max_second_launch_bytes) {
    pollfd p{fd, POLLIN, 0};
    // A signal that interrupts the wait ends the read just as a timeout does.
    if (::poll(&p, 1, io_timeout_ms) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The sender closing its side ends the message without a newline; the result may then be
    // empty.
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = data.find('\n'); nl != std::string::npos) {
      data.resize(nl);
      return data;
    }
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its terminating zero: Linux has 108 bytes here, so 107 characters fit
  // and 108 do not.
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(std::string("single-instance path too long"));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text("single-instance folder"));
  struct stat st {};
  // lstat, so that a link to a folder is not taken for the folder itself.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text("single-instance folder"));
  // An existing folder was let through above, so its owner and mode are checked here: 0700 passes,
  // 0750 fails because group bits are set.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("single-instance folder {} is not a private folder of this user", folder.string()));
  }
  return {};
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  std::string last = "the running instance does not answer";
  // The holder may still be setting its socket up; a short while is allowed for it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each attempt needs a new socket. With 50 attempts and 100 ms between them, a holder that is
    // not listening is given about five seconds.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      bool sent = write_all(fd, encode_second_launch(launch) + "\n");
      ::shutdown(fd, SHUT_WR);
      auto ack = sent ? read_message(fd) : std::nullopt;
      ::close(fd);
      // Once connected there is no further attempt, since the launch may have been delivered
      // already and would be handled twice.
      if (ack && *ack == "ok") return {};
      return std::unexpected(std::string("the running instance refused the hand-over"));
    }
    last = errno_text("connect");
    ::close(fd);
    sys_clock().sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(last);
}

}  // namespace

struct SingleInstance::Held {
  int lock_fd = -1;
  int listen_fd = -1;
  std::filesystem::path socket_path;
  std::function<void(SecondLaunch)> on_second;
  std::atomic<bool> stopping{false};
  std::thread listener;

  void serve();
  ~Held();
};

SingleInstance::SingleInstance(std::unique_ptr<Held> held) : held_(std::move(held)) {}

// Defined here because destroying held_ needs the complete Held.
SingleInstance::~SingleInstance() = default;

std::filesystem::path default_single_instance_dir() {
  auto runtime = env("XDG_RUNTIME_DIR");
  // An empty variable counts as unset: user id 1000 then gets /tmp/murmia-1000.
  std::filesystem::path base = runtime && !runtime->empty() ? std::filesystem::path(*runtime) : "/tmp";
  return base / fmt::format("murmia-{}", ::getuid());
}

std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::filesystem::path& folder, std::span<const std::string> args,
    std::function<void(SecondLaunch)> on_second_launch) {
  if (auto ok = private_folder(folder); !ok) return std::unexpected(ok.error());
  const auto lock_path = folder / "instance.lock";
  const auto socket_path = folder / "instance.sock";
  // The file stays behind after exit; what counts is the lock on it, which the kernel drops with
  // the descriptor. O_CLOEXEC releases it on execv too, so a run started by replace_process can
  // take it again.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text("single-instance lock"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      // close may have changed errno, and errno_text reads it.
      errno = err;
      return std::unexpected(errno_text("single-instance lock"));
    }
    SecondLaunch launch{{args.begin(), args.end()}, {}};
    std::error_code ec;
    launch.cwd = std::filesystem::current_path(ec).string();
    if (auto handed = hand_over(socket_path, launch); !handed) return std::unexpected(handed.error());
    return std::pair{Outcome::handed_over, std::unique_ptr<SingleInstance>()};
  }
  // The lock is ours: whatever socket is left there belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  auto addr = address_of(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return std::unexpected(addr.error());
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listen_fd, 16) != 0) {
    // Built before the descriptors are closed, while errno still belongs to the failed call.
    std::string text = errno_text("single-instance socket");
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(text);
  }
  auto held = std::make_unique<Held>();
  held->lock_fd = lock_fd;
  held->listen_fd = listen_fd;
  held->socket_path = socket_path;
  held->on_second = std::move(on_second_launch);
  // Started last, because serve reads the fields set above. The raw pointer stays good when held
  // is moved, since the object itself does not move.
  held->listener = std::thread([self = held.get()] { self->serve(); });
  return std::pair{Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(held)))};
}

void SingleInstance::Held::serve() {
  while (!stopping.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    // Wakes every 200 ms to look at stopping, so an idle listener ends soon after the destructor
    // asks.
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The user id comes from the kernel, not from the message, so the sender cannot choose it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::warn(single_instance_log_target, "second launch refused: the sender is another user",
                {{"uid", static_cast<std::uint64_t>(cred.uid)}});
      ::close(fd);
      continue;
    }
    auto message = read_message(fd);
    auto launch = message ? decode_second_launch(*message) : std::nullopt;
    if (!launch) {
      log::warn(single_instance_log_target, "second launch refused: unreadable hand-over", {});
      ::close(fd);
      continue;
    }
    // Runs on the listener thread and before the "ok": a callback that takes over five seconds
    // makes the sender report a refusal, and other launches wait meanwhile.
    if (on_second) on_second(std::move(*launch));
    (void)write_all(fd, "ok\n");
    ::close(fd);
  }
}

// Joins before closing, as serve still uses listen_fd; the callback must therefore not destroy
// this object. The socket file goes while the lock is still held, so it cannot be one that a new
// primary has just made.
SingleInstance::Held::~Held() {
  stopping.store(true);
  if (listener.joinable()) listener.join();
  if (listen_fd >= 0) {
    ::unlink(socket_path.c_str());
    ::close(listen_fd);
  }
  if (lock_fd >= 0) ::close(lock_fd);
}

}  // namespace murmia::platform
