// A FIFO in a listing of the fault file system over the real one: its own type, no size, and listing it opens
// nothing (a FIFO nobody writes into would hang an open).
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

TEST(FaultFsFifo, AListingGivesAFifoTheOtherTypeAndNoSize) {
  testing::FaultFsScope fs;
  testing::TempDir dir;
  testing::write_file(dir / "clip.wav", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  auto listed = fs->read_dir(dir.path());
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::pair<FileType, std::uint64_t>> got;
  for (const auto& e : *listed) got[e.name] = {e.type, e.size};
  const std::map<std::string, std::pair<FileType, std::uint64_t>> expected = {
      {"clip.wav", {FileType::regular, 10}},
      {"pipe.wav", {FileType::other, 0}},
  };
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs->is_regular_file(dir / "pipe.wav"));
}

}  // namespace
}  // namespace murmia::platform
