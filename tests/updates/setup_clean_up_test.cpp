// The clean-up of the setup programs earlier updates left in the temporary folder, on a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updates/updater.h"

namespace murmia::updates {
namespace {

namespace fs = std::filesystem;

// A folder as the updater leaves one: its setup program and, when given, the version it installs.
void leave_setup(const fs::path& temp, const std::string& name, const std::string& version) {
  fs::create_directories(temp / name);
  testing::write_file(temp / name / "murmia-setup.exe", "MZ setup");
  if (!version.empty()) testing::write_file(temp / name / "version", version);
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SetupCleanUpTest, TheRunningVersionsAndOlderSetupProgramsGoNewerOnesAndOthersStay) {
  testing::TempDir temp;
  leave_setup(temp.path(), "murmia-update-same", "0.5.2");
  leave_setup(temp.path(), "murmia-update-older", "0.4.9\n");
  leave_setup(temp.path(), "murmia-update-unknown", "");        // an earlier program's, without the version file
  leave_setup(temp.path(), "murmia-update-garbled", "not a version");
  leave_setup(temp.path(), "murmia-update-newer", "0.6.0");     // its update has not run yet
  leave_setup(temp.path(), "other-program-update", "0.1.0");    // not the updater's
  testing::write_file(temp / "murmia-update-file", "a file, not a folder");
  fs::create_directories(temp / "elsewhere");
  testing::write_file(temp / "elsewhere" / "keep.txt", "kept");
  // A link of that name is never followed (Wine makes no links: there the case has none).
  std::error_code no_links;
  fs::create_directory_symlink(temp / "elsewhere", temp / "murmia-update-link", no_links);

  EXPECT_EQ(remove_earlier_setup_programs(temp.path(), "0.5.2"), 4u);
  std::vector<std::string> kept{"elsewhere", "murmia-update-file", "murmia-update-newer", "other-program-update"};
  if (!no_links) kept.insert(kept.begin() + 2, "murmia-update-link");
  EXPECT_EQ(names(temp.path()), kept);
  EXPECT_EQ(testing::read_file(temp / "elsewhere" / "keep.txt"), "kept");
  // The newer one goes once that version runs.
  EXPECT_EQ(remove_earlier_setup_programs(temp.path(), "0.6.0"), 1u);
  EXPECT_FALSE(fs::exists(temp / "murmia-update-newer"));
}

TEST(SetupCleanUpTest, AFolderWithSomethingElseInsideStaysAndAMissingTemporaryFolderIsNothingToDo) {
  testing::TempDir temp;
  leave_setup(temp.path(), "murmia-update-busy", "0.5.2");
  fs::create_directories(temp / "murmia-update-busy" / "inner");
  EXPECT_EQ(remove_earlier_setup_programs(temp.path(), "0.5.2"), 0u);
  EXPECT_EQ(names(temp / "murmia-update-busy"), (std::vector<std::string>{"inner", "murmia-setup.exe", "version"}));
  EXPECT_EQ(remove_earlier_setup_programs(temp / "missing", "0.5.2"), 0u);
}

}  // namespace
}  // namespace murmia::updates
