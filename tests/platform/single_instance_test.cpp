// One running program per user: a later launch in the same folder is refused, hands its arguments and working
// folder to the first, and the first sees them on its listener; the hand-over message is read defensively.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {


struct Launches {
  std::mutex mutex;
  std::vector<SecondLaunch> seen;
  std::function<void(SecondLaunch)> sink() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(launch));
    };
  }
  std::vector<SecondLaunch> copy() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

std::string cwd_text() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

TEST(SingleInstanceTest, ALaterLaunchIsRefusedAndHandsItsArgumentsToTheFirst) {
  testing::TempDir dir;
  const auto folder = dir.path() / "instance";
  Launches launches;
  const std::vector<std::string> first_args{"murmia", "--autostart"};
  auto first = SingleInstance::acquire(folder, first_args, launches.sink());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
  ASSERT_NE(first->second, nullptr);

  // Two later launches, one after the other, each with arguments that are no plain ASCII.
  const std::vector<std::vector<std::string>> later{{"murmia", "--show", "Привет, мир"}, {"murmia"}};
  for (const auto& args : later) {
    auto second = SingleInstance::acquire(folder, args, [](SecondLaunch) { ADD_FAILURE() << "not the holder"; });
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->first, SingleInstance::Outcome::handed_over);
    EXPECT_EQ(second->second, nullptr);
  }
  // The holder has answered each hand-over only after its callback ran.
  const auto seen = launches.copy();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].args, later[0]);
  EXPECT_EQ(seen[1].args, later[1]);
  EXPECT_EQ(seen[0].cwd, cwd_text());

  // Once the holder ends, the next launch holds the lock itself.
  first->second.reset();
  Launches next_launches;
  auto next = SingleInstance::acquire(folder, first_args, next_launches.sink());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->first, SingleInstance::Outcome::primary);
}

TEST(SingleInstanceTest, LaunchesInOtherFoldersDoNotMeet) {
  testing::TempDir dir;
  Launches a_launches, b_launches;
  const std::vector<std::string> args{"murmia"};
  auto a = SingleInstance::acquire(dir.path() / "a", args, a_launches.sink());
  auto b = SingleInstance::acquire(dir.path() / "b", args, b_launches.sink());
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->first, SingleInstance::Outcome::primary);
  EXPECT_EQ(b->first, SingleInstance::Outcome::primary);
}

TEST(SingleInstanceTest, AFileWhereTheFolderShouldBeIsAnError) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "instance", "not a folder");
  auto taken = SingleInstance::acquire(dir.path() / "instance", std::vector<std::string>{"murmia"}, nullptr);
  EXPECT_FALSE(taken.has_value());
}

TEST(SecondLaunchMessageTest, RoundTripsAndRefusesWhatIsNotAHandOver) {
  const SecondLaunch launch{{"C:\\Program Files\\Murmia\\murmia.exe", "--autostart", "Ё ё"}, "C:\\Users\\Имя"};
  auto back = decode_second_launch(encode_second_launch(launch));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);

  // Bytes that are no UTF-8 are replaced rather than breaking the message.
  auto replaced = decode_second_launch(encode_second_launch({{"a\xff"}, ""}));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->args, std::vector<std::string>{"a\xEF\xBF\xBD"});

  for (const char* refused : {"", "[]", "{}", "not json", R"({"argv":"murmia","cwd":""})", R"({"argv":[1],"cwd":""})",
                              R"({"argv":[],"cwd":5})", R"({"argv":[]})"}) {
    EXPECT_FALSE(decode_second_launch(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace murmia::platform
