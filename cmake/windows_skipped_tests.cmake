# Tests that the Windows build leaves out for now, and why. Each entry is printed by scripts/test.
murmia_windows_skip_test(audio/wav_file_fifo_test.cpp
  "reads a FIFO (mkfifo) and /dev/null, which a Windows file system has not")
murmia_windows_skip_test(commands/settings_transfer_fifo_test.cpp
  "makes a FIFO (mkfifo) for the settings file read, which a Windows file system has not")
murmia_windows_skip_test(journal/special_segments_test.cpp
  "makes FIFOs (mkfifo) and symbolic links as segments, which a Windows file system has not and Wine does not make; the folder where a segment should be runs on both systems")
murmia_windows_skip_case(transcription TranscriptionAttempt.AFileNameThatIsNotUtf8OrHoldsAControlCharacterIsSentAsAudioWav
  "makes file names of bytes that are no UTF-8, of control characters and a quote, which a Windows name (UTF-16, without those characters) cannot hold")
# The cases of the rooms newly under Wine that need what a Windows file system or its texts do not give.
murmia_windows_skip_case(app_compare CompareAudioTest.FailuresLeaveNoCopyAndNeverTouchAnExistingOne
  "pins Linux's error texts (\"File exists (os error 17)\", \"No such file or directory (os error 2)\"); Windows words them its own way")
murmia_windows_skip_case(app_compare CompareClearTest.RemovalTakesTheComparisonFilesOnly
  "makes names that differ only in case and a name of bytes that are no UTF-8, which a Windows file system holds as one file and cannot hold")
murmia_windows_skip_case(history HistoryCommands.AudioResolutionAndPreviewTable
  "its table makes a symbolic link (std::filesystem::create_symlink), which Wine does not make")
murmia_windows_skip_case(app_session DurationRestore.ALinkOutOfTheFolderEscapes
  "makes a symbolic link (std::filesystem::create_symlink), which Wine does not make")
murmia_windows_skip_case(history CommandsTest.ADataFolderWhoseNameIsNotUtf8StillPreviews
  "makes a data folder whose name is bytes that are no UTF-8, which a Windows name (UTF-16) cannot hold")
# The autostart cases that read the Run key's values in the order they were written, as Windows lists them.
murmia_windows_skip_case(app_lifecycle AutostartTest.OnAndOffLeaveExactlyTheCurrentUsersEntry
  "compares the Run key's values in the order they were written, as Windows lists them; Wine 8's registry lists a key's values sorted by name")
murmia_windows_skip_case(app_lifecycle AutostartTest.ACleanUpThatCannotOpenTheRunKeyWarnsOnceAndSucceeds
  "reads the Run key's first value as the first one written, as Windows lists them; Wine 8's registry lists a key's values sorted by name")
murmia_windows_skip_case(app_lifecycle AutostartTest.AChangeThatDidNotTakeEffectIsAnErrorAndNothingIsCleanedUp
  "pins Windows' English text of ERROR_ACCESS_DENIED (\"Access is denied.\"); Wine 8's FormatMessage words it \"Access denied.\"")
murmia_windows_skip_case(app_lifecycle_window_events MainWindowHookTest.NothingIsRecordedAfterTheLastMessageOfTheWindow
  "expects the window destroyed in the foreground to be there still when its WM_DESTROY comes; Wine, as Windows, hides and deactivates a window before it sends its destroy messages")
# The test cases of the setup program's start that are the simulated system's own.
murmia_windows_skip_case(updates InstallerLaunchTest.WithoutTheTestSwitchNothingCanRunTheSetupProgram
  "without the test switch the Windows build really starts the setup program through the shell, where the simulated desktop this case is written for can start none")
murmia_windows_skip_case(updates InstallerLaunchTest.TheTestCommandIsStartedWithTheFileAndArguments
  "its test command is a POSIX shell script (/bin/sh), which Windows cannot start")
# The platform face's tests of services the Windows build does not have yet, or that are Linux's own.
murmia_windows_skip_test(support/http_client_test.cpp "its program once stayed on under Wine after every case had passed, until CTest's time-out (a two-core run); the cause is not found yet, and a hang ends the whole run")
murmia_windows_skip_test(platform/fs_fifo_test.cpp "makes a FIFO (mkfifo), which a Windows file system has not")
murmia_windows_skip_test(platform/manual_run_test.cpp "manual runs of the Linux program (platform state folder, XDG files)")
murmia_windows_skip_test(commands/dispatcher_http_test.cpp "its client is cpp-httplib, which is not built for Windows; the Windows program's tests (tests/e2e/windows) reach the page host over Winsock from Chromium")
murmia_windows_skip_test(app/lifecycle/window_events/main_window_page_close_test.cpp "its page's client is cpp-httplib, which is not built for Windows")
murmia_windows_skip_test(platform/page_host_test.cpp "its client is cpp-httplib, which is not built for Windows; the Windows program's tests (tests/e2e/windows) reach the page host over Winsock from Chromium")
murmia_windows_skip_test(platform/page_host_load_test.cpp "its clients are POSIX sockets; the Windows program's tests (tests/e2e/windows) reach the page host over Winsock from Chromium")
murmia_windows_skip_test(platform/program_run_test.cpp "starts the Linux program and waits on it (waitpid)")
murmia_windows_skip_test(platform/test_switch_test.cpp "its cases set POSIX file modes (chmod) to make the files the switch refuses; the Windows check reads the owner and access list instead")
murmia_windows_skip_test(dsp/chain_output_pin_test.cpp
  "pins the filter chain's output to the bits of the Linux build; the Windows C runtime's math functions round differently, so its pins need their own values")
# The application side of the Win32 backend (single instance, main loop messages, notifications, shell identity,
# opener, dialogs).
murmia_windows_skip_case(platform ShellIdentityTest.TheShellHoldsTheIdentityTheProcessGaveIt
  "Wine 8's shell32 takes SetCurrentProcessExplicitAppUserModelID but GetCurrentProcessExplicitAppUserModelID answers no identity, so the shell's copy cannot be read back")
# The desktop share's cases that Wine cannot run.
murmia_windows_skip_case(platform DesktopFocusTest.AWindowsProcessRunsElevatedOrNot
  "Wine runs every process of the prefix at high integrity (0x3000) and cannot start one at another level, so no window of a process at medium integrity exists")
murmia_windows_skip_case(app_dictation_control FocusReturnTest.AnElevatedTargetDoesNotGetTheFocusBack
  "Wine runs every process of the prefix at high integrity (0x3000) and cannot start one at another level, so no target runs above the program")
murmia_windows_skip_case(platform DesktopFocusTest.ADestroyedWindowsHandleNamesAnotherProcesssWindow
  "gives a destroyed window's handle to a new window; Windows, as Wine, gives every new window a handle of its own (a handle carries a count of its uses), so only the simulated desktop can")
murmia_windows_skip_case(platform InputTest.UnicodeTypingUnderTheRussianLayoutTypesLatinText
  "Wine 8's LoadKeyboardLayoutW and ActivateKeyboardLayout are stubs (ERROR_CALL_NOT_IMPLEMENTED): the layout stays US")
murmia_windows_skip_case(platform InputTest.VirtualKeysTypeWhatTheRussianLayoutGivesThem
  "Wine 8's LoadKeyboardLayoutW and ActivateKeyboardLayout are stubs (ERROR_CALL_NOT_IMPLEMENTED): the layout stays US")
murmia_windows_skip_test(app/dictation/pipeline_microphone_test.cpp
  "makes its speech with espeak-ng through a POSIX shell, a program of the Linux host, and plays it as the simulated microphone's WAV source")
# The delivery cases that Wine cannot run.
murmia_windows_skip_case(app_delivery DeliveryTest.AReusedHandleIsNotAliveAndLogsTheRejection
  "inspects a target whose handle was given to a window of another process; Windows, as Wine, gives every new window a handle of its own (a handle carries a count of its uses), and the test desk's windows all belong to the program's own process")
murmia_windows_skip_case(app_delivery DeliveryTest.TheMainWindowInFrontIsRestoredThenTyped
  "Wine's SetForegroundWindow gives a window of another thread the activation through a message it posts there, so the foreground the restore reads back at once has not always moved yet, and the case fails when the machine is busy")
murmia_windows_skip_case(app_delivery NeverTyped.WhenTheTargetRunsElevated
  "Wine runs every process of the prefix at high integrity (0x3000) and cannot start one at another level, so no window of a process above the program's level exists")
murmia_windows_skip_case(app_delivery DeliveryTest.RussianTextArrivesExactlyWhateverTheLayout
  "Wine 8's LoadKeyboardLayoutW and ActivateKeyboardLayout are stubs (ERROR_CALL_NOT_IMPLEMENTED): the layout stays US, so the comma key cannot type the Russian letter")
murmia_windows_skip_case(app_delivery DeliveryTest.ATypedDeliveryLeavesTheClipboardACopyReplacesIt
  "counts the formats on the clipboard after a copy of text; Windows lists beside CF_UNICODETEXT the formats it makes from it (CF_TEXT, CF_OEMTEXT, CF_LOCALE)")
murmia_windows_skip_case(app_delivery DeliveryTest.ClipboardFailuresCloseFreeAndSayWhy
  "pins the system's message texts of Windows; Wine's message table words them its own way (\"Not enough memory.\", \"Access denied.\", \"Clipboard not open.\")")
# Cases that need a tool of the Linux host or a service Windows does not have.
murmia_windows_skip_case(dsp DictationAudioPath.SpeechWithAFiveSecondPause
  "makes its speech with espeak-ng and sox through a POSIX shell, programs of the Linux host that a Windows program cannot start")
murmia_windows_skip_case(transcription SecretServiceStore.RoundTripThroughTheSessionKeyring
  "Windows has no Secret Service: it keeps the keys in the Credential Manager")
# The layer check's own test is a script over the sources, run once with the Linux build.
murmia_windows_skip_script(layers.check_layers "a Python script over the sources, not a program of either system; it runs with the Linux build")
# The HUD cases that need monitors other than the system's own: Wine on the test run's Xvfb has one monitor, at
# 96 DPI, which a program cannot change.
murmia_windows_skip_case(shell_hud DesktopGeometryTest.OverlayAndHudPlacementFollowTargetThenCursorThenFallback
  "places on a second monitor at 150 % scale, on narrow, low and unreadable monitors and with an unreadable pointer; Wine on Xvfb has one monitor at 96 DPI, whose work area and information a program cannot change")
murmia_windows_skip_case(shell_hud DesktopGeometryTest.AWindowManagerThatBlursBehindTakesTheOverlayWithoutAWarning
  "Wine 8 has no desktop composition: its DwmEnableBlurBehindWindow fails, so the overlay's restoration is warned about")
murmia_windows_skip_case(shell_hud HudWindowTest.AtScaleOneAndAHalfTheSurfacesAndTheFontAreLarger
  "needs a monitor at 150 % scale (144 DPI); Wine on Xvfb has one monitor at 96 DPI")
murmia_windows_skip_case(shell_hud HudWindowTest.TheRunningHudIsNeverThePlacementReference
  "needs a second monitor, at 150 % scale, beside the first; Wine on Xvfb has one monitor at 96 DPI")
murmia_windows_skip_case(shell_hud HudWindowTest.ADisplayChangeReplacesTheHud
  "changes the monitor to one at 150 % scale before the display change; Wine on Xvfb has one monitor at 96 DPI")
murmia_windows_skip_test(shell/shell_process_test.cpp
  "its cases end the Linux program with POSIX signals (SIGTERM, SIGUSR1), hand a launch over from a forked client of another user on a Unix socket and set POSIX file modes (chmod); the Windows program's own cases are tests/e2e/windows")
murmia_windows_skip_case(shell DataDir.NonUtf8AppdataIsNotSet
  "sets APPDATA to bytes that are no UTF-8, which a Windows environment (UTF-16) cannot hold, and then expects the folder under XDG_DATA_HOME, where Windows takes the shell's roaming application-data folder")
murmia_windows_skip_case(shell_test_control ShellProcess.TheElevationControlTakesEitherWindowEitherWay
  "the Windows program has no editor window of a manual run, and a running process's integrity level cannot be changed there: its control only answers whether the other window's process already runs so, and Wine runs every process at high integrity")
murmia_windows_skip_case(shell_test_control ShellProcess.WithoutTheTestSwitchTheControlPathIsNotFound
  "without the test switch the Windows program writes its page addresses, which carry the page host's secret, only to a console it was started from; a test under CTest's Wine run has none to give it, so the case cannot learn the page host's port")
murmia_windows_skip_test(app/startup/data_folder_modes_test.cpp
  "reads the data folder's POSIX modes (stat, umask); on Windows the folder's rights are its access list, which those modes do not show")
murmia_windows_skip_script(transcription.SecretServiceCredentials
  "the Secret Service case again inside a D-Bus session of its own (dbus-run-session), a service of the Linux desktop")
