// Test controls of the file dialogs, answered by both backends. The program never includes this.
#pragma once

#include <string>
#include <vector>

#include "platform/detail/dialog_script.h"
#include "platform/dialogs.h"

namespace murmia::platform::probes {

// Once scripted, every dialog takes the next answer from the queue (an empty queue cancels) and no dialog is shown.
class Dialogs {
 public:
  using Shown = detail::ShownDialog;

  static void script() { detail::script_dialogs(); }  // from now on, answers come from the queue; clears it
  static void reset() { detail::unscript_dialogs(); }  // back to the real dialogs
  static void push_cancel() { detail::push_dialog_answer(std::nullopt); }
  static void push_path(Path path) { detail::push_dialog_answer(FileLocation::path(std::move(path))); }
  static void push_unusable(std::string text) { detail::push_dialog_answer(FileLocation::unusable(std::move(text))); }
  static std::vector<Shown> shown() { return detail::shown_dialogs(); }
};

}  // namespace murmia::platform::probes
