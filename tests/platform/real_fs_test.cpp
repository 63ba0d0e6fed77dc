// The real file system as the program meets it on every system: replacing a file that is open, names outside
// ASCII, the error codes callers test, and the fault rules' path patterns.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/private_files.h"
#include "platform/testing/fault_fs.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

std::string read_all(File& file) {
  std::string out;
  std::byte chunk[256];
  for (;;) {
    auto n = file.read(chunk);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

TEST(RealFs, AnAtomicWriteReplacesATargetThatAReaderHoldsOpen) {
  testing::TempDir dir{"murmia-real-fs"};
  const Path target = dir / "settings.json";
  testing::write_file(target, "old");
  auto reader = sys_fs().open(target, OpenMode{.read = true});
  ASSERT_TRUE(reader.has_value()) << reader.error().text;

  ASSERT_TRUE(write_file_atomically(target, dir / "settings.json.tmp", "new").has_value());
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_FALSE(sys_fs().exists(dir / "settings.json.tmp"));
  // The reader still sees the file it opened.
  EXPECT_EQ(read_all(*reader), "old");
  ASSERT_TRUE(reader->close().has_value());

  // A plain rename replaces too, and the replaced content is gone.
  testing::write_file(dir / "next", "next");
  ASSERT_TRUE(sys_fs().rename(dir / "next", target).has_value());
  EXPECT_EQ(testing::read_file(target), "next");
}

TEST(RealFs, NamesOutsideAsciiRoundTripThroughListingOpeningAndRemoval) {
  testing::TempDir dir{"murmia-real-fs"};
  const std::u8string name = u8"Запись 日本 ✓.wav";
  const Path file = dir.path() / name;
  {
    auto created = sys_fs().open(file, OpenMode{.write = true, .create_new = true});
    ASSERT_TRUE(created.has_value()) << created.error().text;
    ASSERT_TRUE(created->write_all("RIFF").has_value());
    ASSERT_TRUE(created->close().has_value());
  }
  auto entries = sys_fs().read_dir(dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().text;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, std::string(name.begin(), name.end()));
  EXPECT_EQ((*entries)[0].type, FileType::regular);
  EXPECT_EQ((*entries)[0].size, 4u);

  auto metadata = sys_fs().metadata(file, Follow::no);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().text;
  EXPECT_EQ(metadata->type, FileType::regular);
  EXPECT_EQ(metadata->size, 4u);
  EXPECT_NE(display_path(file).find(std::string(name.begin(), name.end())), std::string::npos);

  // The listed name joined back onto its folder names the same file, so removing by it removes that file.
  const Path listed = dir.path() / path_of_name((*entries)[0].name);
  EXPECT_EQ(listed, file);
  ASSERT_TRUE(sys_fs().remove_file(listed).has_value());
  EXPECT_FALSE(sys_fs().exists(file));
}

TEST(RealFs, FailuresCarryTheCodesCallersTestAndTheSystemsWords) {
  testing::TempDir dir{"murmia-real-fs"};
  const Path missing = dir / "missing";

  auto opened = sys_fs().open(missing, OpenMode{.read = true});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, ENOENT);
  EXPECT_NE(opened.error().text.find("(os error "), std::string::npos) << opened.error().text;
  EXPECT_EQ(sys_fs().metadata(missing, Follow::yes).error().code, ENOENT);
  EXPECT_EQ(sys_fs().read_dir(missing).error().code, ENOENT);
  // Removing what is not there counts as done.
  EXPECT_TRUE(sys_fs().remove_file(missing).has_value());

  testing::write_file(dir / "taken", "x");
  auto again = sys_fs().open(dir / "taken", OpenMode{.write = true, .create_new = true});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(testing::read_file(dir / "taken"), "x");

  // An empty folder lists nothing; a folder is a directory, and a file's length can be cut.
  ASSERT_TRUE(sys_fs().create_dir_all(dir / "a" / "b").has_value());
  EXPECT_TRUE(sys_fs().read_dir(dir / "a" / "b")->empty());
  EXPECT_EQ(sys_fs().metadata(dir / "a", Follow::yes)->type, FileType::directory);
  auto file = sys_fs().open(dir / "taken", OpenMode{.read = true, .write = true});
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->set_len(0).has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(testing::read_file(dir / "taken"), "");
}

TEST(RealFs, APrivateFolderAndANewPrivateFileAreMadeOnceEach) {
  auto folder = create_private_temp_folder("murmia-private-");
  ASSERT_TRUE(folder.has_value()) << folder.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(folder->filename().string().rfind("murmia-private-", 0), 0u);
  const Path file = *folder / "setup.exe";
  ASSERT_TRUE(write_new_private_file(file, "MZ payload").has_value());
  EXPECT_EQ(testing::read_file(file), "MZ payload");
  auto second = write_new_private_file(file, "other");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(testing::read_file(file), "MZ payload");
  std::filesystem::remove_all(*folder);
}

TEST(FaultRulePatterns, MatchTheWholePathWithStarsQuestionMarksAndSets) {
  testing::FaultFsScope fs;
  testing::TempDir dir{"murmia-real-fs"};
  struct Case {
    const char* pattern;
    const char* name;
    bool fails;
  };
  const Case cases[] = {
      {"*", "a.tmp", true},
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.tmp.bak", false},
      {"*/a.tm?", "a.tmp", true},
      {"*/a.tm?", "a.tm", false},
      {"*/[ab].wav", "b.wav", true},
      {"*/[!ab].wav", "b.wav", false},
      {"*/[a-c]x", "cx", true},
      {"*settings.json", "settings.json", true},
      {"settings.json", "settings.json", false},  // the pattern covers the whole path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    fs->clear();
    fs->add_rule(FaultRule{.op = FsOp::open, .path_glob = c.pattern});
    auto opened = sys_fs().open(dir / c.name, OpenMode{.write = true, .create = true});
    EXPECT_EQ(!opened.has_value(), c.fails);
  }
  // A rule that names the file by its whole path as the system spells it (on Windows with backslashes between
  // the names) fires on that file and no other.
  const auto named = (dir / "named.wav").make_preferred();
  fs->clear();
  fs->add_rule(FaultRule{.op = FsOp::open, .path_glob = named.string()});
  EXPECT_TRUE(sys_fs().open(dir / "other.wav", OpenMode{.write = true, .create = true}).has_value());
  EXPECT_FALSE(sys_fs().open(named, OpenMode{.write = true, .create = true}).has_value());
}

}  // namespace
}  // namespace murmia::platform
