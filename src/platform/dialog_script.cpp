/*
 * Keeps one process-wide script of dialog answers, so a dialog can be answered without a user.
 * While the script is on, scripted_dialog records each request and hands out the pushed answers,
 * oldest first. One mutex guards all of this state. script_dialogs empties the queue, so answers
 * must be pushed after it.
 */
#include "platform/detail/dialog_script.h"

#include <deque>
#include <mutex>

namespace murmia::platform::detail {
namespace {

struct DialogScript {
  std::mutex mutex;
  bool on = false;
  std::deque<std::optional<FileLocation>> answers;
  std::vector<ShownDialog> shown;
};

DialogScript& script() {
  static DialogScript s;
  return s;
}

}  // namespace

std::optional<std::optional<FileLocation>> scripted_dialog(bool save, std::span<const FileFilter> filters,
                                                           const std::string& default_name) {
  DialogScript& s = script();
  std::lock_guard lock(s.mutex);
  if (!s.on) return std::nullopt;
  s.shown.push_back({save, {filters.begin(), filters.end()}, default_name});
  // With the queue used up, the outer optional is set and the inner one empty: a cancelled dialog,
  // unlike the nullopt above, which means no script is on.
  if (s.answers.empty()) return std::optional<FileLocation>{};
  auto answer = std::move(s.answers.front());
  s.answers.pop_front();
  return answer;
}

void script_dialogs() {
  DialogScript& s = script();
  std::lock_guard lock(s.mutex);
  s.on = true;
  s.answers.clear();
  s.shown.clear();
}

void unscript_dialogs() {
  DialogScript& s = script();
  std::lock_guard lock(s.mutex);
  s.on = false;
  s.answers.clear();
  s.shown.clear();
}

void push_dialog_answer(std::optional<FileLocation> answer) {
  DialogScript& s = script();
  std::lock_guard lock(s.mutex);
  s.answers.push_back(std::move(answer));
}

std::vector<ShownDialog> shown_dialogs() {
  DialogScript& s = script();
  std::lock_guard lock(s.mutex);
  return s.shown;
}

}  // namespace murmia::platform::detail
