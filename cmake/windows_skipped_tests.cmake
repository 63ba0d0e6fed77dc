# Tests that the Windows build leaves out for now, and why. Each entry is printed by scripts/test.
murmia_windows_skip_test(audio/wav_file_test.cpp
  "one case reads a FIFO (mkfifo) and /dev/null; the other cases need that one split out")
# The journal's five test files share journal_test_support.cpp, whose helpers start the journal helper program
# and kill it (fork, waitpid, SIGKILL, pause), and two of them make FIFOs.
murmia_windows_skip_room(journal
  "its test files share helpers that start and kill a helper process with POSIX calls (fork, waitpid, SIGKILL) and make FIFOs")
murmia_windows_skip_case(transcription TranscriptionAttempt.AFileNameThatIsNotUtf8IsSentAsAudioWav
  "makes a file name of bytes that are no UTF-8, which a Windows name (UTF-16) cannot hold")
# The test cases of the setup program's start that are the simulated system's own.
murmia_windows_skip_case(updates InstallerLaunchTest.WithoutTheTestSwitchNothingCanRunTheSetupProgram
  "without the test switch the Windows build really starts the setup program through the shell, where the simulated desktop this case is written for can start none")
murmia_windows_skip_case(updates InstallerLaunchTest.TheTestCommandIsStartedWithTheFileAndArguments
  "its test command is a POSIX shell script (/bin/sh), which Windows cannot start")
murmia_windows_skip_test(history/history_commands_test.cpp
  "drives the history command bodies of app/session and commands, rooms whose tests are not in the Windows build yet")
# The platform face's tests of services the Windows build does not have yet, or that are Linux's own.
murmia_windows_skip_test(platform/fs_test.cpp "one case makes a FIFO (mkfifo); tests/platform/real_fs_test.cpp covers the real file system on both systems")
murmia_windows_skip_test(platform/manual_run_test.cpp "manual runs of the Linux program (platform state folder, XDG files)")
murmia_windows_skip_test(platform/page_host_test.cpp "its client is cpp-httplib, which is not built for Windows; the Windows program's tests (tests/e2e/windows) reach the page host over Winsock from Chromium")
murmia_windows_skip_test(platform/page_host_load_test.cpp "its clients are POSIX sockets; the Windows program's tests (tests/e2e/windows) reach the page host over Winsock from Chromium")
murmia_windows_skip_test(platform/program_run_test.cpp "starts the Linux program and waits on it (waitpid)")
murmia_windows_skip_test(platform/test_switch_test.cpp "its cases set POSIX file modes (chmod) to make the files the switch refuses; the Windows check reads the owner and access list instead")
murmia_windows_skip_test(history/history_search_index_test.cpp
  "two cases kill a writing process at a random moment (fork, SIGKILL, waitpid); the other cases need those split out")
murmia_windows_skip_test(history/history_second_writer_test.cpp
  "its second writer is a forked process (fork, SIGKILL, waitpid)")
murmia_windows_skip_test(dsp/chain_output_pin_test.cpp
  "pins the filter chain's output to the bits of the Linux build; the Windows C runtime's math functions round differently, so its pins need their own values")
# The application side of the Win32 backend (single instance, main loop messages, notifications, shell identity,
# opener, dialogs).
murmia_windows_skip_case(platform ShellIdentityTest.TheShellHoldsTheIdentityTheProcessGaveIt
  "Wine 8's shell32 takes SetCurrentProcessExplicitAppUserModelID but GetCurrentProcessExplicitAppUserModelID answers no identity, so the shell's copy cannot be read back")
# The desktop share's cases that Wine cannot run.
murmia_windows_skip_case(platform DesktopFocusTest.AWindowsProcessRunsElevatedOrNot
  "Wine runs every process of the prefix at high integrity (0x3000) and cannot start one at another level, so no window of a process at medium integrity exists")
murmia_windows_skip_case(platform InputTest.UnicodeTypingUnderTheRussianLayoutTypesLatinText
  "Wine 8's LoadKeyboardLayoutW and ActivateKeyboardLayout are stubs (ERROR_CALL_NOT_IMPLEMENTED): the layout stays US")
murmia_windows_skip_case(platform InputTest.VirtualKeysTypeWhatTheRussianLayoutGivesThem
  "Wine 8's LoadKeyboardLayoutW and ActivateKeyboardLayout are stubs (ERROR_CALL_NOT_IMPLEMENTED): the layout stays US")
# The audio share: the capture room's tests that script the simulated host's devices; the capture path on the
# system's own host is tested by tests/audio/capture/device_capture_test.cpp on both systems.
murmia_windows_skip_test(audio/capture/capture_writer_test.cpp
  "scripts the simulated host's devices, faults and pacing (platform/sim/audio_probe.h), which the Windows host does not have")
murmia_windows_skip_test(audio/capture/microphones_test.cpp
  "scripts the simulated host's devices (platform/sim/audio_probe.h), which the Windows host does not have")
