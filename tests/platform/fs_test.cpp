// The fault file system over the real one: faults at each step of an atomic write, the errors it gives, and
// listings (a FIFO's entry is in fs_fifo_test.cpp, as Linux alone makes one).
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/fault_fs.h"
#include "support/fault_fs_scope.h"
#include "support/links.h"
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

  // Without a rule the system's own error comes through: its code, its words and its number (a missing file is 2 on
  // either system).
  auto missing = fs_->open(dir_ / "missing", OpenMode{.read = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(missing.error().text.ends_with(" (os error 2)")) << missing.error().text;
  EXPECT_GT(missing.error().text.size(), std::string_view(" (os error 2)").size()) << "the system's words";
  EXPECT_TRUE(fs_->remove_file(dir_ / "missing").has_value());  // not found counts as done

  EXPECT_TRUE(fs_->is_regular_file(a));
  EXPECT_FALSE(fs_->is_regular_file(dir_.path()));
  bool truncated = false;
  testing::write_file(a, "0123456789");
  EXPECT_EQ(fs_->read_at_most(a, 4, &truncated).value(), "0123");
  EXPECT_TRUE(truncated);
}

TEST_F(FaultFsTest, AListingGivesEachEntrysOwnTypeAndARegularFilesSize) {
  testing::write_file(dir_ / "clip.wav", "0123456789");
  testing::write_file(dir_ / "empty.wav", "");
  std::filesystem::create_directories(dir_ / "sub.wav");
  // Where this system makes links (not under Wine), a link is listed as itself, not what it points at.
  const bool links = testing::make_link(dir_ / "clip.wav", dir_ / "link.wav");
  auto listed = fs_->read_dir(dir_.path());
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::pair<FileType, std::uint64_t>> got;
  for (const auto& e : *listed) got[e.name] = {e.type, e.size};
  std::map<std::string, std::pair<FileType, std::uint64_t>> expected = {
      {"clip.wav", {FileType::regular, 10}},
      {"empty.wav", {FileType::regular, 0}},
      {"sub.wav", {FileType::directory, 0}},
  };
  if (links) expected["link.wav"] = {FileType::symlink, 0};
  EXPECT_EQ(got, expected);
  if (links) {
    EXPECT_FALSE(fs_->is_regular_file(dir_ / "link.wav"));
  }

  fs_->add_rule({.op = FsOp::read_dir, .text = std::string("listing refused")});
  auto refused = fs_->read_dir(dir_.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "listing refused");
  std::filesystem::remove_all(dir_ / "sub.wav");
  EXPECT_FALSE(fs_->read_dir(dir_ / "sub.wav").has_value());
}

}  // namespace
}  // namespace murmia::platform
