# Tests that the Windows build leaves out for now, and why. Each entry is printed by scripts/test.
murmia_windows_skip_test(audio/wav_file_fifo_test.cpp
  "reads a FIFO (mkfifo) and /dev/null, which a Windows file system has not")
# The journal's files that start its helper program, whose start and end are POSIX calls so far
# (tests/journal/journal_helper_process_posix.cpp), or whose tables hold FIFOs, links and Linux's error texts.
murmia_windows_skip_test(journal/opening_test.cpp
  "its end-to-end cases start the journal's helper program and kill it (fork, exec, waitpid, SIGKILL), and its failure table links a segment to /dev/null and pins Linux's error texts")
murmia_windows_skip_test(journal/panic_recording_test.cpp
  "its end-to-end case starts the journal's helper program (fork, exec, waitpid); the other cases need it split out")
murmia_windows_skip_test(journal/reader_test.cpp
  "a table case makes a FIFO (mkfifo) and a symbolic link as segments; the other cases need it split out")
murmia_windows_skip_test(journal/writer_test.cpp
  "a table case makes a FIFO (mkfifo) and symbolic links as segments, and its failure table pins Linux's error texts; the other cases need them split out")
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
murmia_windows_skip_test(history/search_index_kill_test.cpp
  "kills a writing process at a random moment, a child forked and ended with POSIX calls (fork, SIGKILL, waitpid)")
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
# Cases that need a tool of the Linux host or a service Windows does not have.
murmia_windows_skip_case(dsp DictationAudioPath.SpeechWithAFiveSecondPause
  "makes its speech with espeak-ng and sox through a POSIX shell, programs of the Linux host that a Windows program cannot start")
murmia_windows_skip_case(transcription SecretServiceStore.RoundTripThroughTheSessionKeyring
  "Windows has no Secret Service: it keeps the keys in the Credential Manager")
# The layer check's own test is a script over the sources, run once with the Linux build.
murmia_windows_skip_script(layers.check_layers "a Python script over the sources, not a program of either system; it runs with the Linux build")
# Rooms whose fixtures script the simulated desktop through the simulation's own probes (platform/sim/*_probe.h),
# which the Windows backend does not answer; they run under Wine once they drive the desktop through the test desk
# (platform/test_desk.h) or a control both backends answer (platform/testing).
foreach(entry
    "app/session|desktop, its event log and its toasts (desktop_probe.h, event_probe.h, toast_probe.h)"
    "app/delivery|desktop, the keyboard, the clipboard and the toasts (desktop_probe.h, input_probe.h, clipboard_probe.h, toast_probe.h)"
    "app/dictation|microphones, the desktop, the keyboard, page calls and the toasts (audio_probe.h, desktop_probe.h, input_probe.h, invoke_probe.h, toast_probe.h)"
    "app/compare|microphones and page calls (audio_probe.h, invoke_probe.h)"
    "app/lifecycle|desktop, its windows, its event log and the registry (desktop_probe.h, window_probe.h, event_probe.h, registry_probe.h)"
    "app/lifecycle/window_events|desktop and its windows (desktop_probe.h, window_probe.h)"
    "app/notify|desktop, its event log and the toasts (desktop_probe.h, event_probe.h, toast_probe.h)"
    "audio/cue|output devices and what they were given (audio_probe.h)"
    "commands|desktop, page calls, the clipboard, dialogs, the opener, the pointer, the registry and the toasts (desktop_probe.h, invoke_probe.h, clipboard_probe.h, dialog_probe.h, opener_probe.h, pointer_probe.h, registry_probe.h, toast_probe.h)"
    "shell/hud|desktop, GDI, the monitors, the pointer and the registry (desktop_probe.h, gdi_probe.h, monitor_probe.h, pointer_probe.h, registry_probe.h)"
    "shell/shortcut|desktop and the shortcut service (desktop_probe.h, shortcut_probe.h)")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 room)
  list(GET parts 1 what)
  murmia_windows_skip_room(${room} "its fixtures script the simulated ${what}, which the Windows backend does not answer")
endforeach()
murmia_windows_skip_room(shell
  "its cases start the Linux program and end it with POSIX calls (fork, waitpid, kill) and set POSIX file modes (chmod); the Windows program's own cases are tests/e2e/windows")
murmia_windows_skip_room(shell/test_control
  "its cases start the Linux program and end it with a POSIX signal (kill, SIGTERM); the Windows program's control endpoint is driven by tests/e2e/windows")
murmia_windows_skip_test(app/startup/data_folder_modes_test.cpp
  "reads the data folder's POSIX modes (stat, umask); on Windows the folder's rights are its access list, which those modes do not show")
murmia_windows_skip_script(transcription.SecretServiceCredentials
  "the Secret Service case again inside a D-Bus session of its own (dbus-run-session), a service of the Linux desktop")
