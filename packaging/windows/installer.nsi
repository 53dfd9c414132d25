; The setup program of Quillmar Zuvezo for Windows: installs the program for
; the current user, without administrator rights, into
; %LOCALAPPDATA%\Programs\Quillmar Zuvezo, with a Start-menu shortcut and an
; entry in the user's "Apps & features". The uninstaller removes what the
; setup installed and nothing else; the settings in %APPDATA%\.QuillmarBridge
; stay.
;
; A running program is asked to close before its files are replaced or
; removed, and the setup waits for it (60 s, or /CLOSEWAIT=seconds). When it
; does not close (the user goes on with an import), the setup changes
; nothing (files, "Apps & features" entry, shortcut) and ends with exit code
; 3; silent (/S), it writes one line to %TEMP%\QuillmarZuvezo-Setup.log.
;
; makensis -DVERSION=1.2.3 -DPROGRAM=quillmar-zuvezo.exe -DICON=program.ico
;          -DOUTFILE=QuillmarZuvezo-Setup-1.2.3.exe installer.nsi

!ifndef VERSION | PROGRAM | ICON | OUTFILE
  !error "VERSION, PROGRAM, ICON and OUTFILE must be defined (-D…)"
!endif

; The program is 64-bit only, and so is its setup.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!define NAME "Quillmar Zuvezo"
!define PUBLISHER "Quillmar Zuvezo"
!define EXE "quillmar-zuvezo.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmarZuvezo"
; The names the running program announces itself and listens by, in the
; user's session (src/platform/desktop_win32.cpp).
!define RUNNING_NAME "Local\QuillmarZuvezo-Running"
!define CLOSE_NAME "Local\QuillmarZuvezo-Close"
!define CLOSE_WAIT 60
; The exit code when the program did not close.
!define STILL_RUNNING_EXIT 3

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${NAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; An earlier installation is updated where it is.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"
; A file that cannot be written ends the setup (silent: with a non-zero exit
; code) instead of being skipped, so an update never reports success while an
; old program file stays in place.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

; Asks every running program of this session to close and waits for them:
; the program is gone when its mutex is, and its file can be replaced when
; it can be opened for writing (a running program's file cannot). A program
; from before the mutex is only seen by its file. Leaves 1 in $R9 when the
; program is gone, 0 when it did not close in time.
!macro CLOSE_PROGRAM un
Function ${un}CloseProgram
  Push $0
  Push $1
  Push $2
  ${${un}GetParameters} $0
  ClearErrors
  ${${un}GetOptions} $0 "/CLOSEWAIT=" $2
  ${If} ${Errors}
  ${OrIf} $2 == ""
    StrCpy $2 ${CLOSE_WAIT}
  ${EndIf}
  IntOp $2 $2 * 4 ; in steps of 250 ms

  ; EVENT_MODIFY_STATE | SYNCHRONIZE
  System::Call 'kernel32::OpenEventW(i 0x00100002, i 0, w "${CLOSE_NAME}") p .r1'
  ${If} $1 P<> 0
    DetailPrint "Quillmar Zuvezo wird beendet …"
    ; A request an earlier setup left set is taken back first, so that the
    ; program hears this one as new.
    System::Call 'kernel32::ResetEvent(p r1)'
    Sleep 500
    System::Call 'kernel32::SetEvent(p r1)'
  ${EndIf}

  StrCpy $R9 0
  ${Do}
    ; SYNCHRONIZE
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_NAME}") p .r0'
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIfNot} ${FileExists} "$INSTDIR\${EXE}"
      StrCpy $R9 1
    ${Else}
      ClearErrors
      FileOpen $0 "$INSTDIR\${EXE}" a
      ${IfNot} ${Errors}
        FileClose $0
        StrCpy $R9 1
      ${EndIf}
    ${EndIf}
    ${If} $R9 == 1
    ${OrIf} $2 <= 0
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $2 $2 - 1
  ${Loop}

  ${If} $1 P<> 0
    System::Call 'kernel32::ResetEvent(p r1)'
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Fails the setup when the program did not close: a question in the
; window (try again, or leave everything as it is), one log line when silent.
Function ${un}RequireProgramClosed
  ${Do}
    Call ${un}CloseProgram
    ${If} $R9 == 1
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY again
    ${Break}
    again:
  ${Loop}
  ${If} ${Silent}
    ClearErrors
    FileOpen $0 "$TEMP\QuillmarZuvezo-Setup.log" a
    ${IfNot} ${Errors}
      FileSeek $0 0 END
      FileWrite $0 "$(^Name) ${VERSION} $EXEFILE: the running program did not close, nothing was changed$\r$\n"
      FileClose $0
    ${EndIf}
  ${EndIf}
  SetErrorLevel ${STILL_RUNNING_EXIT}
  Abort "$(StillRunningAbort)"
FunctionEnd
!macroend
!insertmacro CLOSE_PROGRAM ""
!insertmacro CLOSE_PROGRAM "un."

LangString StillRunning ${LANG_GERMAN} "Quillmar Zuvezo läuft noch und hat sich nicht beendet – vielleicht läuft gerade ein Import.$\r$\n$\r$\nBitte beenden Sie das Programm und wählen Sie dann „Wiederholen“. Mit „Abbrechen“ bleibt alles, wie es ist."
LangString StillRunningAbort ${LANG_GERMAN} "Quillmar Zuvezo läuft noch; es wurde nichts geändert."

Section "Install"
  Call RequireProgramClosed
  ; Everything for the current user only: the shortcut in the user's Start menu.
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Call un.RequireProgramClosed
  SetShellVarContext current
  ; Only the files the setup put there; a folder with anything else in it stays.
  ; The entry and the shortcut go only with the program.
  Delete "$INSTDIR\${EXE}"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    SetErrorLevel ${STILL_RUNNING_EXIT}
    Abort "$(StillRunningAbort)"
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
