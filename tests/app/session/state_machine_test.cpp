#include <gtest/gtest.h>
#include "app/session/session_state.h"
TEST(Placeholder, Builds) {}
