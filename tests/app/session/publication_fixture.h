// The publication tests' fixture, shared by the files that hold its cases.
#pragma once

#include "session_fixture.h"

namespace murmia::session::testing {

class Publication : public SessionTest {};

}  // namespace murmia::session::testing
