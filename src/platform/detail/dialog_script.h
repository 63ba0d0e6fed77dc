// The file dialogs' scripted answers, which each backend's dialogs take in place of showing one while a test has
// scripted them (platform/testing/dialog_probe.h). The program never scripts them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace murmia::platform::detail {

struct ShownDialog {
  bool save = false;  // the save dialog, else the open one
  std::vector<FileFilter> filters;
  std::string default_name;
};

// While scripted: records the dialog and answers the next scripted answer (none, a cancel, once the queue is
// empty). Not scripted: nullopt, and the backend shows its dialog.
std::optional<std::optional<FileLocation>> scripted_dialog(bool save, std::span<const FileFilter> filters,
                                                           const std::string& default_name);

void script_dialogs();  // from now on, answers come from the queue; clears it and the record
void unscript_dialogs();
void push_dialog_answer(std::optional<FileLocation> answer);
std::vector<ShownDialog> shown_dialogs();

}  // namespace murmia::platform::detail
