// The main of every test program: its tests, or the child role its command line names (support/child_process.h).
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  if (const auto code = murmia::testing::run_child_role_if_asked(argc, argv)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
