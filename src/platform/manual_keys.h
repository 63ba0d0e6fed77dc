// A manual run has no keyboard of its own: SIGUSR1 presses and releases the registered shortcut and SIGUSR2 does the
// same for Escape, as physical key events on the main thread. On Windows the keyboard is real and both calls do
// nothing.
#pragma once

namespace murmia::platform {

// Blocks SIGUSR1 and SIGUSR2 in the calling thread (and every thread started after it) and starts the thread that
// turns them into key presses. Call it first thing in main, beside the quit signals.
// Blocks the two signals in the calling thread and every thread it starts later. Called first in main, before any
// thread exists: a thread started earlier would take the signal with its default action and end the process.
void block_manual_key_signals();
void install_manual_key_signals();

}  // namespace murmia::platform
