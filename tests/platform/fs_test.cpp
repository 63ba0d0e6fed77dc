#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/fault_fs.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

class FaultFsTest : public ::testing::Test {
 protected:
  testing::FaultFsScope fs_;
  testing::TempDir dir_;
};

TEST_F(FaultFsTest, AFaultAtEachStepOfAnAtomicWriteLeavesTheOldFileIntact) {
  const Path target = dir_ / "settings.json";
  const Path temporary = dir_ / "settings.json.tmp";
  testing::write_file(target, "old");

  struct Step {
    const char* name;
    FaultRule rule;
    bool content_replaced;  // a failed folder flush comes after the rename: the write has happened
  };
  const Step steps[] = {
      {"open", {.op = FsOp::open, .path_glob = "*.tmp"}, false},
      {"write error", {.op = FsOp::write, .errno_value = 28}, false},
      {"short write", {.op = FsOp::write, .short_write = true}, false},
      {"sync", {.op = FsOp::sync}, false},
      {"close", {.op = FsOp::close}, false},
      {"rename (held open)", {.op = FsOp::rename, .errno_value = 16}, false},
      {"folder flush", {.op = FsOp::sync_dir}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    testing::write_file(target, "old");
    fs_->clear();
    fs_->add_rule(step.rule);
    std::optional<IoError> flush_failure;
    auto written = write_file_atomically(target, temporary, std::string(4096, 'n'), &flush_failure);
    EXPECT_EQ(written.has_value(), step.content_replaced);
    EXPECT_EQ(flush_failure.has_value(), step.content_replaced);
    EXPECT_EQ(testing::read_file(target), step.content_replaced ? std::string(4096, 'n') : "old");
    EXPECT_FALSE(std::filesystem::exists(temporary));
  }
  fs_->clear();
  ASSERT_TRUE(write_file_atomically(target, temporary, "new").has_value());
  EXPECT_EQ(testing::read_file(target), "new");
  const auto log = fs_->log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log.back(), "sync_dir " + dir_.path().string());
}

TEST_F(FaultFsTest, ErrorsCarryTheSystemMessageAndRulesCountCalls) {
  fs_->add_rule({.op = FsOp::rename, .nth = 2, .errno_value = 13});
  const Path a = dir_ / "a", b = dir_ / "b";
  testing::write_file(a, "x");
  EXPECT_TRUE(fs_->rename(a, b).has_value());
  auto second = fs_->rename(b, a);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (IoError{13, "Permission denied (os error 13)"}));
  EXPECT_TRUE(fs_->rename(b, a).has_value());  // one-shot

  auto missing = fs_->open(dir_ / "missing", OpenMode{.read = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs_->remove_file(dir_ / "missing").has_value());  // not found counts as done

  std::filesystem::create_symlink(a, dir_ / "link");
  EXPECT_TRUE(fs_->is_regular_file(a));
  EXPECT_FALSE(fs_->is_regular_file(dir_ / "link"));
  bool truncated = false;
  testing::write_file(a, "0123456789");
  EXPECT_EQ(fs_->read_at_most(a, 4, &truncated).value(), "0123");
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace murmia::platform
