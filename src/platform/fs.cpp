#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/testing/fault_fs.h"

namespace murmia::platform {
namespace {

std::mutex fs_mutex;
std::vector<std::shared_ptr<Fs>> kept_fs;
std::atomic<Fs*> current_fs{nullptr};

Fs& real_fs() {
  static RealFs fs;
  return fs;
}

// A fault rule's path pattern over the whole path: "*" any run of characters (separators too), "?" one
// character, "[...]" one character of a set ("[!...]" outside it, "a-z" a range); everything else stands for itself.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, star_t = 0;
  auto match_set = [&](std::size_t& at, char c) -> std::optional<bool> {
    std::size_t i = at + 1;
    const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate) ++i;
    bool found = false;
    bool first = true;
    for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
      if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
        if (pattern[i] <= c && c <= pattern[i + 2]) found = true;
        i += 2;
      } else if (pattern[i] == c) {
        found = true;
      }
    }
    if (i >= pattern.size()) return std::nullopt;  // no closing bracket: the "[" stands for itself
    at = i + 1;
    return found != negate;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pattern[p] == '[') {
        std::size_t next = p;
        if (auto in_set = match_set(next, text[t])) {
          if (*in_set) {
            p = next;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else if (pattern[p] == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string_view fs_op_name(FsOp op) {
  static constexpr std::string_view names[] = {"metadata",   "open", "create_dir_all", "rename",   "remove_file",
                                               "remove_dir", "copy", "sync_dir",       "read_dir", "canonicalize",
                                               "write",      "read", "sync",           "set_len",  "close"};
  return names[static_cast<std::size_t>(op)];
}

// ---- File

File::File(File&& other) noexcept
    : fs_(std::exchange(other.fs_, nullptr)), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fs_ = std::exchange(other.fs_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

std::expected<void, IoError> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = fs_->file_write(*this, data);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    data = data.subspan(*n);
  }
  return {};
}

std::expected<void, IoError> File::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

std::expected<std::size_t, IoError> File::read(std::span<std::byte> out) {
  for (;;) {
    auto n = fs_->file_read(*this, out);
    if (!n && n.error().code == EINTR) continue;
    return n;
  }
}

std::expected<void, IoError> File::sync_all() { return fs_->file_sync(*this); }
std::expected<void, IoError> File::set_len(std::uint64_t size) { return fs_->file_set_len(*this, size); }
std::expected<void, IoError> File::close() {
  if (fd_ < 0) return {};
  auto r = fs_->file_close(*this);
  fd_ = -1;
  return r;
}

// ---- helpers

bool Fs::exists(const Path& path) { return metadata(path, Follow::no).has_value(); }

bool Fs::is_regular_file(const Path& path) {
  auto m = metadata(path, Follow::no);
  return m && m->type == FileType::regular;
}

std::expected<std::string, IoError> Fs::read_at_most(const Path& path, std::size_t limit, bool* truncated) {
  auto file = open(path, OpenMode{.read = true});
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::byte buf[65536];
  if (truncated) *truncated = false;
  for (;;) {
    auto n = file->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const std::size_t room = limit - out.size();
    if (*n > room) {
      out.append(reinterpret_cast<const char*>(buf), room);
      if (truncated) *truncated = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

std::expected<std::string, IoError> Fs::read_to_string(const Path& path) {
  return read_at_most(path, std::string().max_size());
}
Fs& sys_fs() {
  Fs* fs = current_fs.load(std::memory_order_acquire);
  return fs ? *fs : real_fs();
}

void install_fs(std::shared_ptr<Fs> fs) {
  std::lock_guard lock(fs_mutex);
  current_fs.store(fs.get(), std::memory_order_release);
  if (fs) kept_fs.push_back(std::move(fs));
}

std::expected<void, IoError> write_file_atomically(const Path& target, const Path& temporary, std::string_view bytes,
                                                   std::optional<IoError>* folder_flush_failure,
                                                   Temporary temporary_mode) {
  Fs& fs = sys_fs();
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    (void)fs.remove_file(temporary);
    return std::unexpected(std::move(e));
  };
  {
    const OpenMode mode = temporary_mode == Temporary::create_new
                              ? OpenMode{.write = true, .create_new = true, .nofollow = true}
                              : OpenMode{.write = true, .create = true, .truncate = true};
    auto file = fs.open(temporary, mode);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write_all(bytes); !w) return fail(w.error());
    if (auto s = file->sync_all(); !s) return fail(s.error());
    if (auto c = file->close(); !c) return fail(c.error());
  }
  if (auto r = fs.rename(temporary, target); !r) return fail(r.error());
  const Path folder = target.has_parent_path() ? target.parent_path() : Path(".");
  if (auto synced = fs.sync_dir(folder); !synced && folder_flush_failure) *folder_flush_failure = synced.error();
  return {};
}

// ---- FaultFs

void FaultFs::add_rule(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Armed{std::move(rule)});
}

void FaultFs::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  held_.clear();
  log_.clear();
}

void FaultFs::hold_open(const Path& path) {
  std::lock_guard lock(mutex_);
  held_.push_back(path.lexically_normal());
}

void FaultFs::let_go(const Path& path) {
  std::lock_guard lock(mutex_);
  std::erase(held_, path.lexically_normal());
}

bool FaultFs::is_held(const Path& path) {
  std::lock_guard lock(mutex_);
  return std::find(held_.begin(), held_.end(), path.lexically_normal()) != held_.end();
}

std::vector<std::string> FaultFs::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

IoError FaultFs::error_of(const FaultRule& rule) {
  IoError e = io_error_from_errno(rule.errno_value);
  if (rule.text) e.text = *rule.text;
  return e;
}

std::optional<FaultRule> FaultFs::check(FsOp op, const Path& path) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::string(fs_op_name(op)) + " " + path.string());
  for (Armed& a : rules_) {
    if (a.rule.op != op || a.spent) continue;
    if (!pattern_matches(a.rule.path_glob, path.generic_string())) continue;
    ++a.seen;
    if (a.rule.nth == 0) return a.rule;
    if (a.seen == a.rule.nth) {
      if (!a.rule.persistent) a.spent = true;
      return a.rule;
    }
    if (a.rule.persistent && a.seen > a.rule.nth) return a.rule;
  }
  return std::nullopt;
}

#define MURMIA_FAULT(op, path) \
  if (auto rule = check(op, path)) return std::unexpected(error_of(*rule))

std::expected<Metadata, IoError> FaultFs::metadata(const Path& p, Follow f) {
  MURMIA_FAULT(FsOp::metadata, p);
  return RealFs::metadata(p, f);
}
std::expected<File, IoError> FaultFs::open(const Path& p, const OpenMode& m) {
  MURMIA_FAULT(FsOp::open, p);
  return RealFs::open(p, m);
}
std::expected<void, IoError> FaultFs::create_dir_all(const Path& p) {
  MURMIA_FAULT(FsOp::create_dir_all, p);
  return RealFs::create_dir_all(p);
}
std::expected<void, IoError> FaultFs::rename(const Path& from, const Path& to) {
  MURMIA_FAULT(FsOp::rename, from);
  if (is_held(from) || is_held(to)) return std::unexpected(io_error_from_errno(EBUSY));
  return RealFs::rename(from, to);
}
std::expected<void, IoError> FaultFs::remove_file(const Path& p) {
  MURMIA_FAULT(FsOp::remove_file, p);
  if (is_held(p)) return std::unexpected(io_error_from_errno(EBUSY));
  return RealFs::remove_file(p);
}
std::expected<void, IoError> FaultFs::remove_dir(const Path& p) {
  MURMIA_FAULT(FsOp::remove_dir, p);
  return RealFs::remove_dir(p);
}
std::expected<std::uint64_t, IoError> FaultFs::copy(const Path& from, const Path& to) {
  MURMIA_FAULT(FsOp::copy, from);
  return RealFs::copy(from, to);
}
std::expected<void, IoError> FaultFs::sync_dir(const Path& p) {
  MURMIA_FAULT(FsOp::sync_dir, p);
  return RealFs::sync_dir(p);
}
std::expected<std::vector<DirEntry>, IoError> FaultFs::read_dir(const Path& p) {
  MURMIA_FAULT(FsOp::read_dir, p);
  return RealFs::read_dir(p);
}
std::expected<Path, IoError> FaultFs::canonicalize(const Path& p) {
  MURMIA_FAULT(FsOp::canonicalize, p);
  return RealFs::canonicalize(p);
}
std::expected<std::size_t, IoError> FaultFs::file_write(File& f, std::span<const std::byte> data) {
  if (auto rule = check(FsOp::write, f.path())) {
    if (rule->short_write && data.size() > 1) {
      // Half goes to the file; the rest of the call reports nothing written.
      auto half = RealFs::file_write(f, data.first(data.size() / 2));
      (void)half;
      return std::size_t{0};
    }
    return std::unexpected(error_of(*rule));
  }
  return RealFs::file_write(f, data);
}
std::expected<std::size_t, IoError> FaultFs::file_read(File& f, std::span<std::byte> out) {
  MURMIA_FAULT(FsOp::read, f.path());
  return RealFs::file_read(f, out);
}
std::expected<void, IoError> FaultFs::file_sync(File& f) {
  MURMIA_FAULT(FsOp::sync, f.path());
  return RealFs::file_sync(f);
}
std::expected<void, IoError> FaultFs::file_set_len(File& f, std::uint64_t size) {
  MURMIA_FAULT(FsOp::set_len, f.path());
  return RealFs::file_set_len(f, size);
}
std::expected<void, IoError> FaultFs::file_close(File& f) {
  if (auto rule = check(FsOp::close, f.path())) {
    (void)RealFs::file_close(f);  // the descriptor is gone either way
    return std::unexpected(error_of(*rule));
  }
  return RealFs::file_close(f);
}

#undef MURMIA_FAULT

}  // namespace murmia::platform
