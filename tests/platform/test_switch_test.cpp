/*
 * Checks how the test switch is read from the command line: the result has an outer layer for
 * errors and an inner one for whether the switch was given at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/test_switch.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

TEST(TestSwitch, OnlyAnExplicitSwitchWithASafeFileTurnsItOn) {
  testing::TempDir dir;
  const auto good = dir / "test.json";
  testing::write_file(good, R"({"providerBase": "https://127.0.0.1:1"})");
  ::chmod(good.c_str(), 0600);
  // The content is a valid object, so only the mode, writable by everyone, can cause the refusal.
  const auto shared = dir / "shared.json";
  testing::write_file(shared, "{}");
  ::chmod(shared.c_str(), 0666);
  // Here the mode is right and the content is wrong.
  const auto not_object = dir / "list.json";
  testing::write_file(not_object, "[1]");
  ::chmod(not_object.c_str(), 0600);

  using Args = std::vector<std::string>;
  // No switch is a success holding nothing, while a switch without its file is an error.
  EXPECT_FALSE(read_test_switch(Args{"murmia", "--autostart"}).value().has_value());

  auto on = read_test_switch(Args{"murmia", "--test-config", good.string()});
  ASSERT_TRUE(on.has_value() && on->has_value());
  EXPECT_EQ((*on)->values["providerBase"], "https://127.0.0.1:1");
  EXPECT_TRUE(read_test_switch(Args{"murmia", "--test-config=" + good.string()}).value().has_value());

  EXPECT_FALSE(read_test_switch(Args{"murmia", "--test-config"}).has_value());
  EXPECT_FALSE(read_test_switch(Args{"murmia", "--test-config", shared.string()}).has_value());
  EXPECT_FALSE(read_test_switch(Args{"murmia", "--test-config", not_object.string()}).has_value());
  EXPECT_FALSE(read_test_switch(Args{"murmia", "--test-config", dir.path().string()}).has_value());

  // Stripping drops the switch together with its value, and x need not exist.
  EXPECT_EQ(strip_test_switch(Args{"murmia", "--test-config", "x", "--autostart"}), (Args{"murmia", "--autostart"}));
}

}  // namespace
}  // namespace murmia::platform
