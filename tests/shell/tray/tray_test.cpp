// The tray's labels in each language.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "shell/tray/tray.h"

namespace {

using namespace murmia;

// Checks that the language code selects the label pair, with the opening label first and the
// quitting label second.
TEST(Tray, LabelsByLanguage) {
  EXPECT_EQ(shell::tray_labels("en"), (std::pair<std::string, std::string>{"Open", "Quit"}));
  EXPECT_EQ(shell::tray_labels("ru"), (std::pair<std::string, std::string>{"Открыть", "Выход"}));
}

}  // namespace
