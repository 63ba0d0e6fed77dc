// Test controls of the file dialogs. The program never includes this.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace murmia::platform::sim {

// Once scripted, every dialog takes the next answer from the queue (an empty queue cancels) and no dialog is shown.
class Dialogs {
 public:
  struct Shown {
    bool save = false;  // the save dialog, else the open one
    std::vector<FileFilter> filters;
    std::string default_name;
  };

  static void script();  // from now on, answers come from the queue; clears it and the record
  static void reset();   // back to the real dialogs
  static void push_cancel();
  static void push_path(Path path);
  static void push_unusable(std::string text);
  static std::vector<Shown> shown();
};

}  // namespace murmia::platform::sim
