// Test scaffolding for the browser tests: answers the tests script over standard input for the commands whose
// native side this host does not run (the overlay's snapshot, pointer, cancel and timing commands, the meter and
// the comparison commands). Not the program's behaviour: every answer is what the test put there.
#pragma once

#include <string>

#include "platform/ipc.h"

namespace murmia::test_host {

// Takes the call when its command is scripted or is one of the commands kept here; false leaves it to the host.
bool answer_scripted(platform::Invoke& call);

// One line of standard input; false when the line is none of these (each answers "ok" on standard output):
//   script <command> <json>   later calls of the command answer the JSON
//   refuse <command> <json>   later calls are refused with the JSON
//   forget <command>          the command is answered as before it was scripted
//   hold <command>            later calls wait, unanswered, for `release`
//   release <command>         the waiting calls get what is scripted now; later calls are answered at once
//   cursor <x> <y>            the simulated cursor, in the overlay's client pixels (the pointer check answers
//                             whether the page's point lies within 8 px of it)
//   dictation-start           the timing marks start anew: shortcut press now, the page's marks cleared
bool scripted_input(const std::string& line);

}  // namespace murmia::test_host
