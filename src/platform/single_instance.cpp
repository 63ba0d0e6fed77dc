// The hand-over message of a second launch, the same on every system.
#include "platform/single_instance.h"

#include <nlohmann/json.hpp>

#include "platform/outside_json.h"

namespace murmia::platform {

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::json doc = {{"argv", launch.args}, {"cwd", launch.cwd}};
  // -1 keeps the JSON on one line. The replace handler matters because dump would otherwise throw
  // on an argument or folder that is not valid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondLaunch> decode_second_launch(std::string_view text) {
  auto doc = platform::parse_outside_json(text);
  // A failed parse shows up as a discarded value, not as an exception.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto argv = doc.find("argv");
  auto cwd = doc.find("cwd");
  if (argv == doc.end() || !argv->is_array() || cwd == doc.end() || !cwd->is_string()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& arg : *argv) {
    // One argument that is not a string refuses the whole message: ["murmia", 5] gives nothing,
    // while an empty list is accepted.
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

}  // namespace murmia::platform
