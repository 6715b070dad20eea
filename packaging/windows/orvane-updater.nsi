; The Windows installer of the Orvane Firmware Updater, built by
; scripts/windows.sh with makensis:
;   makensis -DVERSION=0.1.0.1 -DFILES=<files.nsh> -DUNFILES=<unfiles.nsh>
;            -DICON=<orvane-updater.ico> -DOUTFILE=<setup.exe>
; FILES installs every file of the zip's folder; UNFILES deletes exactly
; those, so the uninstaller never empties a folder it did not fill.
;
; - Start menu: "Orvane Firmware Updater" for every user, with the icon.
; - Apps & features: the Uninstall key with its display name, version,
;   publisher, icon and (quiet) uninstall commands.
; - An install over an older (or the same) version removes the old files with
;   the old uninstaller first, in the same folder.
; - /S installs and uninstalls silently.
; - A running updater or station (each holds the mutex
;   Global\orvane-updater-running while it runs) is never replaced or removed
;   under it: the installer and the uninstaller wait for it to end. With /S
;   they wait up to 120 s (/WAIT=<seconds> to change it) and then end with
;   exit code 2, changing nothing; without /S a box says to let it finish,
;   with Retry and Cancel.
; - The run logs (in each user's profile, %LOCALAPPDATA%\orvane-updater) belong
;   to the users and stay when the updater is removed: the uninstaller
;   touches nothing outside the install folder but its Start-menu entry and
;   its Uninstall key.

Unicode true
; The updater is a 64-bit program; so is its installer (which also lets it run
; under a Wine without 32-bit support).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Orvane Firmware Updater"
!define PUBLISHER "Orvane"
!define PROGRAM "orvane-updater.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvaneFirmwareUpdater"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define RUNNING_MARK "Global\orvane-updater-running"
!define RUNNING_WAIT_S 120
; OpenMutex's access right that is enough to see the mutex exists.
!define SYNCHRONIZE 0x00100000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An earlier install's folder is the one to upgrade.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
; No "start it now" box: the installer runs elevated, and so would the
; updater it started (with another user's logs after an administrator's
; password was typed in). The Start menu starts it as the user.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The installer's own version resource (LANG_ENGLISH exists from here on).
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright ${PUBLISHER}"

; Waits while an updater or a station runs (its files in use, maybe a unit
; being programmed); quits with exit code 2 when it does not end in time or
; the person cancels. Nothing has been changed by then.
!macro WAIT_FOR_UPDATERS un
Function ${un}Wait_For_Updaters
  StrCpy $2 ${RUNNING_WAIT_S}
  ${GetParameters} $4
  ClearErrors
  ${GetOptions} $4 "/WAIT=" $3
  IfErrors +2 0
    IntOp $2 $3 + 0
  StrCpy $1 0
  check:
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${RUNNING_MARK}") p .r0'
    StrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent wait
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running, and may be programming a unit.$\r$\nLet it finish and close it (the window and every command prompt that runs it), then click Retry." IDRETRY check
    Goto refuse
  wait:
    IntCmp $1 $2 refuse 0 refuse
    IntOp $1 $1 + 1
    Sleep 1000
    Goto check
  refuse:
    SetErrorLevel 2
    Quit
  done:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_UPDATERS ""
!insertmacro WAIT_FOR_UPDATERS "un."

Function .onInit
  SetRegView 64
  SetShellVarContext all
  Call Wait_For_Updaters
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  Call un.Wait_For_Updaters
FunctionEnd

Section "Install"
  ; Upgrade: the installed version's own uninstaller removes its files (the
  ; ones it installed, whatever this version ships), run in place (_?=) so
  ; that the installer can wait for it, and then goes itself.
  IfFileExists "$INSTDIR\${UNINSTALLER}" 0 fresh
    ExecWait '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR' $0
    StrCmp $0 0 +2
      DetailPrint "The earlier version's uninstaller ended with $0; its files are written over."
    Delete "$INSTDIR\${UNINSTALLER}"
  fresh:

  !include "${FILES}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  !include "${UNFILES}"
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: a file someone put there stays, and so does its folder.
  RMDir "$INSTDIR"
SectionEnd
