/*
 * Checks that the built-in document yields both names, and that parsing accepts unknown members
 * and trailing blanks but refuses a missing, repeated or non-text name and text after the closing
 * brace.
 */
#include "app/lifecycle/app_identity.h"

#include <gtest/gtest.h>

namespace murmia::lifecycle {
namespace {

TEST(AppIdentity, BuiltInDocumentAndItsRules) {
  EXPECT_EQ(load_app_identity(), (AppIdentity{"Murmia", "Murmia (Local build)"}));
  EXPECT_TRUE(parse_app_identity(R"({"name":"A","x":[1],"localBuildName":"B"} )").has_value());
  for (const char* bad : {R"({"name":"A"})", R"({"name":"A","localBuildName":"B","name":"C"})",
                          R"({"name":1,"localBuildName":"B"})", R"({"name":"A","localBuildName":"B"} x)"}) {
    EXPECT_FALSE(parse_app_identity(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace murmia::lifecycle
