# Tests that the Windows build leaves out for now, and why. Each entry is printed by scripts/test.
murmia_windows_skip_test(audio/wav_file_test.cpp
  "one case reads a FIFO (mkfifo) and /dev/null; the other cases need that one split out")
# The journal's five test files share journal_test_support.cpp, whose helpers start the journal helper program
# and kill it (fork, waitpid, SIGKILL, pause), and two of them make FIFOs.
murmia_windows_skip_room(journal
  "its test files share helpers that start and kill a helper process with POSIX calls (fork, waitpid, SIGKILL) and make FIFOs")
# The HTTPS stand-in that these rooms' tests talk to is written over POSIX sockets.
murmia_windows_skip_room(http "the HTTPS stand-in (tests/support/stand_in) is written over POSIX sockets")
murmia_windows_skip_room(transcription "the HTTPS stand-in (tests/support/stand_in) is written over POSIX sockets")
murmia_windows_skip_room(updates "the HTTPS stand-in (tests/support/stand_in) is written over POSIX sockets")
murmia_windows_skip_test(history/history_commands_test.cpp
  "drives the history command bodies of app/session and commands, rooms the Windows build does not have yet")
