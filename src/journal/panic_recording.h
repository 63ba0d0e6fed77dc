// Panics on any thread leave a record in the run journal: where in the source and on which thread. The hook only
// adds to the panic handling that was in place before it; it never waits and never fails.
#pragma once

#include "journal/event.h"
#include "platform/panic.h"

namespace murmia::journal {

// The panic record for `info` on the calling thread: the file name without its folders, at most 128 characters.
events::Panic panic_event_for(const platform::PanicInfo& info);

// Keeps the hook installed now as the previous hook and puts journal_panic_hook in its place. The opening calls
// it once, right after installing the process-wide journal.
void install_panic_hook();
// Records the panic without waiting (a busy or poisoned journal loses it), then always runs the previous hook.
void journal_panic_hook(const platform::PanicInfo& info);

}  // namespace murmia::journal
