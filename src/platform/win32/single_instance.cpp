// One running program per user on Windows. The first process holds a named mutex in the session's namespace for
// its whole life and serves a named pipe; a later launch finds the mutex there, hands its arguments and working
// folder over through the pipe and ends. Both names carry the user's SID and a digest of the single-instance
// folder, so another user's program and a test's own folder never meet this one. The mutex and the pipe allow only
// the user; the pipe refuses remote clients, and each side checks that the process at the other end runs as the
// same user.
#include "platform/single_instance.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/win32/win32_handle.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {

// What SingleInstance::Held is made of. A named namespace, not an anonymous one: the held state is declared in
// the header, and in a unity batch GCC warns about such a type holding members of internal-linkage types.
namespace single_instance_parts {

using Handle = win32::Handle;

// Only the user (and nobody else, not even administrators' groups) may open the object.
struct UserOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  ~UserOnly() {
    if (descriptor) LocalFree(descriptor);
  }
};

struct Names {
  std::wstring sid;
  std::wstring mutex;
  std::wstring pipe;
};

}  // namespace single_instance_parts

namespace {

using single_instance_parts::Handle;
using single_instance_parts::Names;
using single_instance_parts::UserOnly;

constexpr std::string_view single_instance_log_target = "murmia_lib::platform::single_instance";
constexpr DWORD io_timeout_ms = 5000;

std::string win32_failure(std::string_view what, DWORD code = GetLastError()) {
  return fmt::format("{}: {}", what, win32::io_error_from_win32(code).text);
}

// The user a process runs as, as its token's user SID (string form); none when any step fails.
std::optional<std::wstring> process_user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<std::byte> buffer(size);
  if (!GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

std::optional<std::wstring> sid_of_process_id(ULONG pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  return process_user_sid(process.h);
}

std::expected<std::unique_ptr<UserOnly>, std::string> user_only(const std::wstring& sid) {
  auto access = std::make_unique<UserOnly>();
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &access->descriptor,
                                                            nullptr)) {
    return std::unexpected(win32_failure("single-instance access list"));
  }
  access->attributes.lpSecurityDescriptor = access->descriptor;
  return access;
}

// FNV-1a over the folder's full name in lower case: one folder, one pair of names, however it was spelled.
std::wstring folder_digest(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(folder, ec);
  if (ec) full = std::filesystem::absolute(folder, ec);
  std::wstring name = full.wstring();
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (wchar_t c : name) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 0x100000001b3ull;
  }
  return win32::to_wide(fmt::format("{:016x}", hash));
}

std::expected<Names, std::string> names_for(const std::filesystem::path& folder) {
  auto sid = process_user_sid(GetCurrentProcess());
  if (!sid) return std::unexpected(win32_failure("the user of this process"));
  const std::wstring stem = L"com.murmia.desktop.instance." + *sid + L"." + folder_digest(folder);
  return Names{*sid, L"Local\\" + stem, L"\\\\.\\pipe\\" + stem};
}

std::expected<void, std::string> instance_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || status.type() != std::filesystem::file_type::directory) {
    return std::unexpected(fmt::format("single-instance folder {} is not a folder", win32::to_utf8(folder.wstring())));
  }
  return {};
}

// One overlapped step on `handle`, waited for at most `timeout_ms` and ended early by `stop`; answers the bytes
// moved, or none on failure, time-out or stop (the step is cancelled then).
std::optional<DWORD> finish(HANDLE handle, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD timeout_ms) {
  DWORD moved = 0;
  if (started) {
    if (!GetOverlappedResult(handle, &ov, &moved, FALSE)) return std::nullopt;
    return moved;
  }
  if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeout_ms);
  if (woke != WAIT_OBJECT_0) {
    CancelIoEx(handle, &ov);
    GetOverlappedResult(handle, &ov, &moved, TRUE);
    return std::nullopt;
  }
  if (!GetOverlappedResult(handle, &ov, &moved, FALSE)) return std::nullopt;
  return moved;
}

bool write_all(HANDLE pipe, std::string_view data, HANDLE stop) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 64 * 1024));
    auto moved = finish(pipe, ov, WriteFile(pipe, data.data(), chunk, nullptr, &ov), stop, io_timeout_ms);
    if (!moved || *moved == 0) return false;
    data.remove_prefix(*moved);
  }
  return true;
}

// Reads until the other end closes, a newline or the limit; none on a failure, a time-out or too long a message.
std::optional<std::string> read_message(HANDLE pipe, HANDLE stop) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::nullopt;
  std::string data;
  char buffer[4096];
  while (data.size() <= max_second_launch_bytes) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    const BOOL started = ReadFile(pipe, buffer, sizeof buffer, nullptr, &ov);
    if (!started && GetLastError() == ERROR_BROKEN_PIPE) return data;
    auto moved = finish(pipe, ov, started, stop, io_timeout_ms);
    if (!moved) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return data;
      return std::nullopt;
    }
    if (*moved == 0) continue;
    data.append(buffer, *moved);
    if (auto nl = data.find('\n'); nl != std::string::npos) {
      data.resize(nl);
      return data;
    }
  }
  return std::nullopt;
}

std::expected<Handle, std::string> create_pipe(const Names& names, const UserOnly& access, bool first) {
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  Handle pipe(CreateNamedPipeW(names.pipe.c_str(), open_mode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                               4096, 0, const_cast<SECURITY_ATTRIBUTES*>(&access.attributes)));
  if (!pipe) return std::unexpected(win32_failure("single-instance pipe"));
  return pipe;
}

std::expected<void, std::string> hand_over(const Names& names, const SecondLaunch& launch) {
  std::string last = "the running instance does not answer";
  // The holder may still be setting its pipe up, or serving another launch; a short while is allowed for it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Handle pipe(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) {
      const DWORD code = GetLastError();
      last = win32_failure("connect", code);
      if (code == ERROR_PIPE_BUSY) {
        WaitNamedPipeW(names.pipe.c_str(), 100);
      } else {
        sys_clock().sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe.h, &server) || sid_of_process_id(server) != names.sid) {
      return std::unexpected(std::string("the single-instance pipe is held by a process of another user"));
    }
    const bool sent = write_all(pipe.h, encode_second_launch(launch) + "\n", nullptr);
    auto ack = sent ? read_message(pipe.h, nullptr) : std::nullopt;
    if (ack && *ack == "ok") return {};
    return std::unexpected(std::string("the running instance refused the hand-over"));
  }
  return std::unexpected(last);
}

}  // namespace

struct SingleInstance::Held {
  Handle mutex;
  Handle pipe;
  Handle stop;
  Names names;
  std::unique_ptr<UserOnly> access;
  std::function<void(SecondLaunch)> on_second;
  std::thread listener;

  void serve();
  void serve_one();
  ~Held();
};

SingleInstance::SingleInstance(std::unique_ptr<Held> held) : held_(std::move(held)) {}

SingleInstance::~SingleInstance() = default;

std::filesystem::path default_single_instance_dir() {
  PWSTR local = nullptr;
  std::filesystem::path base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local) {
    base = std::filesystem::path(local);
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
  }
  if (local) CoTaskMemFree(local);
  return base / L"Murmia" / L"instance";
}

std::expected<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>, std::string> SingleInstance::acquire(
    const std::filesystem::path& folder, std::span<const std::string> args,
    std::function<void(SecondLaunch)> on_second_launch) {
  if (auto ok = instance_folder(folder); !ok) return std::unexpected(ok.error());
  auto names = names_for(folder);
  if (!names) return std::unexpected(names.error());
  auto access = user_only(names->sid);
  if (!access) return std::unexpected(access.error());

  Handle mutex(CreateMutexW(&(*access)->attributes, FALSE, names->mutex.c_str()));
  const DWORD created = GetLastError();
  if (!mutex) return std::unexpected(win32_failure("single-instance lock", created));
  if (created == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    SecondLaunch launch{{args.begin(), args.end()}, {}};
    std::error_code ec;
    launch.cwd = win32::to_utf8(std::filesystem::current_path(ec).wstring());
    if (auto handed = hand_over(*names, launch); !handed) return std::unexpected(handed.error());
    return std::pair{Outcome::handed_over, std::unique_ptr<SingleInstance>()};
  }
  // The lock is ours. A pipe of that name already there belongs to someone else, and is refused by the first
  // instance flag.
  auto pipe = create_pipe(*names, **access, true);
  if (!pipe) return std::unexpected(pipe.error());
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return std::unexpected(win32_failure("single-instance listener"));

  auto held = std::make_unique<Held>();
  held->mutex = std::move(mutex);
  held->pipe = std::move(*pipe);
  held->stop = std::move(stop);
  held->names = std::move(*names);
  held->access = std::move(*access);
  held->on_second = std::move(on_second_launch);
  held->listener = std::thread([self = held.get()] { self->serve(); });
  return std::pair{Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(held)))};
}

void SingleInstance::Held::serve() {
  Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected) return;
  while (WaitForSingleObject(stop.h, 0) != WAIT_OBJECT_0) {
    OVERLAPPED ov{};
    ov.hEvent = connected.h;
    ResetEvent(connected.h);
    const BOOL started = ConnectNamedPipe(pipe.h, &ov);
    const DWORD code = started ? ERROR_SUCCESS : GetLastError();
    if (!started && code != ERROR_PIPE_CONNECTED) {
      if (!finish(pipe.h, ov, FALSE, stop.h, INFINITE)) {
        if (WaitForSingleObject(stop.h, 0) == WAIT_OBJECT_0) return;
        log::warn(single_instance_log_target, "second launch listener failed", {{"error", win32_failure("connect")}});
        DisconnectNamedPipe(pipe.h);
        continue;
      }
    }
    serve_one();
    DisconnectNamedPipe(pipe.h);
  }
}

void SingleInstance::Held::serve_one() {
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe.h, &client) || sid_of_process_id(client) != names.sid) {
    log::warn(single_instance_log_target, "second launch refused: the sender is another user", {});
    return;
  }
  auto message = read_message(pipe.h, stop.h);
  auto launch = message ? decode_second_launch(*message) : std::nullopt;
  if (!launch) {
    log::warn(single_instance_log_target, "second launch refused: unreadable hand-over", {});
    return;
  }
  if (on_second) on_second(std::move(*launch));
  if (!write_all(pipe.h, "ok\n", stop.h)) return;
  // Disconnecting drops what the other end has not read yet, so the pipe is held until the other end has taken
  // the answer and closed it.
  (void)read_message(pipe.h, stop.h);
}

SingleInstance::Held::~Held() {
  if (stop) SetEvent(stop.h);
  if (listener.joinable()) listener.join();
}

}  // namespace murmia::platform
