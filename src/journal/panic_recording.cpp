#include "journal/panic_recording.h"

#include <memory>
#include <mutex>

#include "journal/runtime_journal.h"
#include "platform/thread.h"

namespace murmia::journal {
namespace {

constexpr std::size_t source_file_max_chars = 128;

// Set once before the hook can run and never changed after, so the hook reads it without a lock.
std::shared_ptr<const platform::PanicHook> previous_hook;
std::once_flag install_once;
thread_local bool in_hook = false;

void run_previous(const platform::PanicInfo& info) {
  if (previous_hook && *previous_hook) {
    (*previous_hook)(info);
  } else {
    platform::default_panic_hook(info);
  }
}

// The first `count` code points of UTF-8 text (a stray byte counts as one).
std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    if (seen == count) break;
    ++seen;
  }
  return std::string(text.substr(0, at));
}

}  // namespace

events::Panic panic_event_for(const platform::PanicInfo& info) {
  std::string_view file = info.file;
  if (const std::size_t cut = file.find_last_of("/\\"); cut != std::string_view::npos) file.remove_prefix(cut + 1);
  events::Panic event;
  event.source_file = first_code_points(file, source_file_max_chars);
  event.line = info.line;
  event.column = info.column;
  event.thread_id = platform::current_thread_id();
  event.thread_named = platform::current_thread_is_named();
  return event;
}

void install_panic_hook() {
  std::call_once(install_once, [] {
    previous_hook = std::make_shared<const platform::PanicHook>(platform::take_hook());
    platform::set_hook(journal_panic_hook);
  });
}

void journal_panic_hook(const platform::PanicInfo& info) {
  if (in_hook) {
    // A panic raised while this thread is already in the hook: only the previous handling runs for it.
    run_previous(info);
    return;
  }
  in_hook = true;
  struct ClearFlag {
    ~ClearFlag() { in_hook = false; }
  } clear_flag;
  if (installed_journal()) {
    try {
      (void)journal_try_append(panic_event_for(info));
    } catch (...) {
      // Out of memory while building the record, or a panic inside it: the record is lost, nothing else.
    }
  }
  run_previous(info);
}

}  // namespace murmia::journal
