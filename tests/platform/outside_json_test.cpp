// The depth bound every JSON text from outside passes before it becomes a tree.
#include "platform/outside_json.h"

#include <gtest/gtest.h>

#include "support/deep_json.h"

namespace murmia::platform {
namespace {

using murmia::testing::nested_arrays;

// Feeds parse_outside_json texts on both sides of its nesting bound and checks whether it returns
// a tree or a discarded value. Text that is too deep and text that is not JSON end the same way,
// so callers have one result to test for. The very large cases also have to come back without
// exhausting the stack.
TEST(OutsideJson, TextsDeeperThanTheBoundAreDiscardedUnparsed) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  // The mixed cases count 64 arrays, 2 objects and 62 arrays, 128 levels, as accepted and 129 as
  // refused, so they must change if outside_json_depth does.
  const std::vector<Case> cases = {
      {"flat object", R"({"a":1,"b":[true,null]})", true},
      {"exactly the bound", nested_arrays(outside_json_depth), true},
      {"one past the bound", nested_arrays(outside_json_depth + 1), false},
      {"objects count as levels too", std::string(64, '[') + R"({"a":{"b":)" + nested_arrays(62) + "}}" +
                                          std::string(64, ']'),
       true},
      {"objects one past", std::string(64, '[') + R"({"a":{"b":)" + nested_arrays(63) + "}}" + std::string(64, ']'),
       false},
      {"brackets inside strings do not count", R"({"a":")" + std::string(1000, '[') + R"("})", true},
      {"an escaped quote does not end the string", R"({"a":"\"[[[[","b":[1]})", true},
      {"siblings do not add up", "[" + nested_arrays(100) + "," + nested_arrays(100) + "]", true},
      {"a thousand", nested_arrays(1'000), false},
      {"a hundred thousand", nested_arrays(100'000), false},
      {"two million", nested_arrays(2'000'000), false},
      {"two million unclosed", std::string(2'000'000, '{'), false},
      {"no JSON", "not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = parse_outside_json(c.text);
    EXPECT_EQ(!tree.is_discarded(), c.parsed);
    if (!tree.is_discarded()) EXPECT_EQ(nlohmann::json::parse(tree.dump()), tree);  // it can be written out
  }
  // An explicit second argument replaces the default bound, and it is inclusive too: 5 levels pass
  // at 5, 6 do not.
  EXPECT_TRUE(parse_outside_json(nested_arrays(5), 5).is_array());
  EXPECT_TRUE(parse_outside_json(nested_arrays(6), 5).is_discarded());
}

}  // namespace
}  // namespace murmia::platform
