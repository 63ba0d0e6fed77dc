// A file system that fails chosen operations, for tests. It wraps the real one.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace murmia::platform {

struct FaultRule {
  FsOp op = FsOp::write;
  std::string path_glob = "*";      // pattern over the whole path (either separator of the system): *, ? and [...]
  int nth = 1;                      // fail the nth matching call (1-based); 0 fails every call
  bool persistent = false;          // keep failing from the nth call on
  int errno_value = 5;              // EIO
  std::optional<std::string> text;  // replaces the system message
  bool short_write = false;         // a write that writes half and then reports 0 bytes
  bool short_read = false;          // a read that gives fewer bytes than asked, an odd number (at most 1001)
};

class FaultFs : public RealFs {
 public:
  void add_rule(FaultRule rule);
  void clear();
  // The file is held open by another process, as Windows keeps it: removing or renaming it fails with EBUSY
  // until it is let go.
  void hold_open(const Path& path);
  void let_go(const Path& path);
  // Every call seen: "<op> <path>".
  std::vector<std::string> log();

  std::expected<Metadata, IoError> metadata(const Path& path, Follow follow) override;
  std::expected<File, IoError> open(const Path& path, const OpenMode& mode) override;
  std::expected<void, IoError> create_dir_all(const Path& path) override;
  std::expected<void, IoError> rename(const Path& from, const Path& to) override;
  std::expected<void, IoError> remove_file(const Path& path) override;
  std::expected<void, IoError> remove_dir(const Path& path) override;
  std::expected<std::uint64_t, IoError> copy(const Path& from, const Path& to) override;
  std::expected<void, IoError> sync_dir(const Path& path) override;
  std::expected<std::vector<DirEntry>, IoError> read_dir(const Path& path) override;
  std::expected<Path, IoError> canonicalize(const Path& path) override;
  std::expected<std::size_t, IoError> file_write(File& file, std::span<const std::byte> data) override;
  std::expected<std::size_t, IoError> file_read(File& file, std::span<std::byte> out) override;
  std::expected<void, IoError> file_sync(File& file) override;
  std::expected<void, IoError> file_set_len(File& file, std::uint64_t size) override;
  std::expected<void, IoError> file_close(File& file) override;

 private:
  struct Armed {
    FaultRule rule;
    int seen = 0;
    bool spent = false;
  };
  // The rule that fires for this call, if any.
  std::optional<FaultRule> check(FsOp op, const Path& path);
  static IoError error_of(const FaultRule& rule);
  bool is_held(const Path& path);

  std::mutex mutex_;
  std::vector<Armed> rules_;
  std::vector<Path> held_;
  std::vector<std::string> log_;
};

}  // namespace murmia::platform
