; The Windows setup program of Murmia, built by scripts/package-windows (which gives the defines below). It
; installs for the current user alone, without administrator rights: the program's files (and its icon file) in
; %LOCALAPPDATA%\Programs\Murmia, a link in the user's Start menu, the program's identity for the shell (its
; AppUserModelID's name and icon, which notifications show) and the uninstaller, registered under the user's
; Uninstall key. The uninstaller removes all of that and the logon entry, never the user's data (%APPDATA%\Murmia).
;
; Switches, besides NSIS's own /S (silent) and /D=folder (the install folder; last):
;   /P       passive: the progress alone, no questions, closed when done
;   /UPDATE  over the installed copy: its folder, waiting for the program being updated to end
;   /R       starts the installed program when done, with the arguments after /ARGS
;   /ARGS …  the program's arguments, as the command line gives them; everything after it belongs to them
;   /DOWNGRADE  installs even over a newer installed version, which it otherwise refuses
; The program's updater starts the setup program with "/P /UPDATE /R /ARGS …". A failure ends the setup program
; with exit status 2 (and a message unless /S), and nothing is started.

!ifndef VERSION | FILES | OUT_FILE | PROJECT_URL
  !error "scripts/package-windows gives VERSION, FILES, OUT_FILE and PROJECT_URL"
!endif

Unicode true
; The program is 64-bit, and so is this: Debian's NSIS carries the amd64 stubs.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "${FILES}"

!define PRODUCT "Murmia"
!define EXE "murmia.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Murmia"
; The program's identity for the shell: the AppUserModelID the program gives itself (platform/toast.h).
!define APP_ID_KEY "Software\Classes\AppUserModelId\com.murmia.desktop"
!define ICON "murmia.ico"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The program's own name for its logon entry.
!define RUN_VALUE "Murmia"
; How long the setup program waits for the program being updated (or uninstalled) to end, in quarter seconds.
!define INSTALL_WAIT_STEPS 120
!define UNINSTALL_WAIT_STEPS 20

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
UninstallCaption "${PRODUCT} Uninstall"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Var Params       ; the setup program's parameters
Var Switches     ; what stands before /ARGS
Var RestartArgs  ; what follows it
Var Passive
Var Update
Var Restart
Var Downgrade

Page directory SkipWhenPassive
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Ends the setup program as failed: exit status 2, the text in the details and, unless silent, in a message.
!macro Fail text
  DetailPrint "${text}"
  SetErrorLevel 2
  MessageBox MB_ICONSTOP|MB_OK "${text}" /SD IDOK
  Abort
!macroend

; Removes the installed program's file, waiting while it is still running (Windows keeps a running program's file),
; for at most `steps` quarter seconds; the details say so when it has to wait. The error flag is set when it is
; still there.
!macro RemoveProgramFile un
Function ${un}RemoveProgramFile
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  ClearErrors
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
      ClearErrors
      ${Break}
    ${EndIf}
    Delete "$INSTDIR\${EXE}"
    ${If} ${FileExists} "$INSTDIR\${EXE}"
      ${If} $1 == 0
        IntOp $2 $0 / 4
        DetailPrint "${PRODUCT} is running: waiting up to $2 seconds for it to end. Quit it from its icon in the notification area (right-click, Quit)."
      ${EndIf}
      IntOp $1 $1 + 1
      ${If} $1 >= $0
        SetErrors
        ${Break}
      ${EndIf}
      Sleep 250
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro RemoveProgramFile ""
!insertmacro RemoveProgramFile "un."

; Splits $Params at the switch /ARGS (a word of its own, in capitals) into $Switches and $RestartArgs.
Function SplitParameters
  StrCpy $Switches $Params
  StrCpy $RestartArgs ""
  StrLen $1 $Params
  IntOp $1 $1 - 5
  ${For} $2 0 $1
    StrCpy $3 $Params 5 $2
    ${If} $3 S== "/ARGS"
      StrCpy $4 " "
      ${If} $2 > 0
        IntOp $5 $2 - 1
        StrCpy $4 $Params 1 $5
      ${EndIf}
      IntOp $5 $2 + 5
      StrCpy $6 $Params 1 $5
      ${If} $4 == " "
        ${If} $6 == " "
        ${OrIf} $6 == ""
          StrCpy $Switches $Params $2
          IntOp $5 $5 + 1
          StrCpy $RestartArgs $Params "" $5
          ${ExitFor}
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${Next}
FunctionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $Params
  Call SplitParameters
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Restart 0
  ClearErrors
  ${GetOptions} $Switches "/P" $0
  ${IfNot} ${Errors}
    StrCpy $Passive 1
    SetAutoClose true
  ${EndIf}
  ClearErrors
  ${GetOptions} $Switches "/UPDATE" $0
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  StrCpy $Downgrade 0
  ClearErrors
  ${GetOptions} $Switches "/DOWNGRADE" $0
  ${IfNot} ${Errors}
    StrCpy $Downgrade 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $Switches "/R" $0
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
  ; Over the installed copy, wherever it is, unless /D= names the folder.
  ClearErrors
  ${GetOptions} $Switches "/D=" $0
  ${If} ${Errors}
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  ; An older version never replaces a newer one without being asked: an update never goes back.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
  ${AndIf} $Downgrade != 1
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 == 1
      !insertmacro Fail "${PRODUCT} $0 is installed, which is newer than ${VERSION}. To install ${VERSION} over it, run this setup program with /DOWNGRADE."
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; The program being updated ends right after it started this setup program; its file goes once it has.
  Push ${INSTALL_WAIT_STEPS}
  Call RemoveProgramFile
  ${If} ${Errors}
    !insertmacro Fail "${PRODUCT} is still running. Quit it from its icon in the notification area (right-click, Quit) and run the setup again."
  ${EndIf}
  SetOverwrite try
  ClearErrors
  !insertmacro InstallFiles
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro Fail "The files of ${PRODUCT} could not be written to $INSTDIR."
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${PROJECT_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegStr HKCU "${APP_ID_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${APP_ID_KEY}" "IconUri" "$INSTDIR\${ICON}"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Restart == 1
    Exec '"$INSTDIR\${EXE}" $RestartArgs'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  Push ${UNINSTALL_WAIT_STEPS}
  Call un.RemoveProgramFile
  ${If} ${Errors}
    !insertmacro Fail "${PRODUCT} is running. Quit it from its icon in the notification area (right-click, Quit) and uninstall again."
  ${EndIf}
  !insertmacro UninstallFiles
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only an emptied folder goes: whatever else the user put there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${APP_ID_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data folder (%APPDATA%\Murmia) and stored keys stay.
SectionEnd
