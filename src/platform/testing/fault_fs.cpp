/*
 * Puts a list of armed rules in front of the real file system, so that a chosen call fails or
 * falls short. Each override first asks check, which logs the call and counts it against the rules
 * in order. A rule that fires decides the outcome, usually an error with the real operation never
 * run; otherwise the call goes on to RealFs, except that renaming or removing a held path fails.
 * One mutex guards rules, held paths and log, and it is released before the real operation starts.
 */
#include "platform/testing/fault_fs.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

namespace murmia::platform {
namespace {

// A fault rule's path pattern over the whole path: "*" any run of characters (separators too), "?" one
// character, "[...]" one character of a set ("[!...]" outside it, "a-z" a range); everything else stands for itself.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  // Only the latest "*" is remembered: star is its place in the pattern, star_t the text position
  // where its run now ends. On a mismatch the run grows by one character and matching resumes
  // after the star. With "*.tmp" on "a.b.tmp", the first "." matches but "t" against "b" does not,
  // so the run grows until it covers "a.b".
  std::size_t p = 0, t = 0, star = std::string_view::npos, star_t = 0;
  auto match_set = [&](std::size_t& at, char c) -> std::optional<bool> {
    std::size_t i = at + 1;
    const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate) ++i;
    bool found = false;
    bool first = true;
    // A "]" right after the opening (or after "!" or "^") is a member, so "[]a]" holds "]" and
    // "a". A "-" just before the closing bracket is a plain character too.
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
    // The star takes in one more character, and the text is read again from there.
    p = star + 1;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

void FaultFs::add_rule(FaultRule rule) {
  // The paths are compared in their generic form ("/" separators), so a pattern written as a path of the system
  // (a Windows path has backslashes between its names) has its separators read in that form too; nothing else of
  // it changes.
  if constexpr (Path::preferred_separator != '/')
    std::replace(rule.path_glob.begin(), rule.path_glob.end(), static_cast<char>(Path::preferred_separator), '/');
  std::lock_guard lock(mutex_);
  rules_.push_back(Armed{std::move(rule)});
}

void FaultFs::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  held_.clear();
  log_.clear();
}

// Paths are compared by lexical form alone, so "a/./b" holds "a/b", but a relative path does not
// hold its absolute form. Holding a path twice still needs only one let_go, which erases every
// equal entry.
void FaultFs::hold_open(const Path& path) {
  std::lock_guard lock(mutex_);
  held_.push_back(path.lexically_normal());
}

void FaultFs::let_go(const Path& path) {
  std::lock_guard lock(mutex_);
  std::erase(held_, path.lexically_normal());
}

// Locks the mutex itself, so a caller must not already hold it.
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

// The first rule that fires ends the search, so later rules do not count that call; a rule that
// matches without firing lets them count it. Two one-shot rules with nth 1 for the same path
// therefore fail the first and the second call. With nth 3, calls one and two pass and the third
// fails; later ones fail only if the rule is persistent. The result is a copy, usable after the
// lock is gone.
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

// Returns from the enclosing method when a rule fires. Use it once per operation, because each
// check adds a log entry and advances the counts.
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
// Rules are matched against the source path only, while a hold on either path blocks the rename.
// The rule comes first, so its error wins over EBUSY.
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
      // This is a success with a count of zero: for 10 bytes, 5 were offered to the file. A write
      // of one byte or none gets the rule's error instead.
      return std::size_t{0};
    }
    return std::unexpected(error_of(*rule));
  }
  return RealFs::file_write(f, data);
}
std::expected<std::size_t, IoError> FaultFs::file_read(File& f, std::span<std::byte> out) {
  if (auto rule = check(FsOp::read, f.path())) {
    if (!rule->short_read) return std::unexpected(error_of(*rule));
    // A short read is a real read into a smaller buffer: a request for 4096 bytes gets at most
    // 1001, while one for 512 keeps its size.
    return RealFs::file_read(f, out.first(std::min<std::size_t>(out.size(), 1001)));
  }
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
// The macro does not fit here, since the real close must run even when the rule reports a failure.
std::expected<void, IoError> FaultFs::file_close(File& f) {
  if (auto rule = check(FsOp::close, f.path())) {
    (void)RealFs::file_close(f);  // the descriptor is gone either way
    return std::unexpected(error_of(*rule));
  }
  return RealFs::file_close(f);
}

#undef MURMIA_FAULT

}  // namespace murmia::platform
