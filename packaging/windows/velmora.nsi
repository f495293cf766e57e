; Velmora's Windows installer: a per-user install, no administrator rights asked.
;
; packaging/windows/package.cmake runs makensis on it with these defines:
;   VERSION    e.g. 0.1.0 (project(VERSION) of the top CMakeLists.txt)
;   STAGE      folder holding velmora.exe, velmora-cli.exe, WebView2Loader.dll and licenses\
;   ICON       velmora.ico
;   OUTFILE    the installer to write
;   NO_COMPRESS  (optional) store the files uncompressed: quick to build, for tests
;
; Exit codes: 0 installed; 1 cancelled by the user; 2 stopped because Velmora is running (in
; silent mode too: nothing of the install is touched then).

Unicode true
Target amd64-unicode
!ifdef NO_COMPRESS
  SetCompress off
!else
  SetCompressor /SOLID lzma
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Velmora"
!define UNINSTALLER "Uninstall Velmora.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"
; The Evergreen WebView2 Runtime registers its version here, in the 32-bit registry view.
!define WEBVIEW2_KEY "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"
!define WEBVIEW2_MISSING "Velmora's window needs the Microsoft Edge WebView2 Runtime. Get the Evergreen \
  Runtime from ${WEBVIEW2_URL}, install it, then start Velmora. (velmora-cli needs no runtime.)"
!define EXIT_RUNNING 2

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Velmora"
; An upgrade goes where the last install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
; A file that cannot be written (the program running) is retried or the install stops: never
; skipped, which would leave old and new files side by side.
AllowSkipFiles off
ManifestDPIAware true

VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "${PRODUCT}"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey FileDescription "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey CompanyName "${PRODUCT}"
VIAddVersionKey LegalCopyright "Velmora developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmora.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Velmora"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Waits while a program file in $INSTDIR is in use (Velmora or velmora-cli running): the user
; closes it and retries, or cancels, and the install or uninstall stops before it has changed
; anything. Silent mode cancels at once, with exit code EXIT_RUNNING. Opening a running
; program's file for writing fails, so opening each so (which changes nothing) is the test.
!macro MARK_IF_IN_USE file
  ${If} ${FileExists} "$INSTDIR\${file}"
    ClearErrors
    FileOpen $1 "$INSTDIR\${file}" a
    ${If} ${Errors}
      StrCpy $0 in-use
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
!macroend

!macro STOP_IF_RUNNING
  retry_while_running:
    StrCpy $0 ""
    !insertmacro MARK_IF_IN_USE velmora.exe
    !insertmacro MARK_IF_IN_USE velmora-cli.exe
    !insertmacro MARK_IF_IN_USE WebView2Loader.dll
    ${If} $0 != ""
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Velmora is running. Close it (and any velmora-cli), then choose Retry." /SD IDCANCEL IDRETRY retry_while_running
      DetailPrint "Velmora is running from $INSTDIR: nothing was changed."
      SetErrorLevel ${EXIT_RUNNING}
      Abort
    ${EndIf}
!macroend

; $0 = the WebView2 Runtime's version, or "" when it is not installed (machine-wide or for
; this user).
Function FindWebView2
  SetRegView 32
  ReadRegStr $0 HKLM "${WEBVIEW2_KEY}" "pv"
  SetRegView 64
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext current
  SetRegView 64
FunctionEnd

Section "Velmora" SecProgram
  SectionIn RO
  !insertmacro STOP_IF_RUNNING
  SetOutPath "$INSTDIR"
  File "${STAGE}\velmora.exe"
  File "${STAGE}\velmora-cli.exe"
  File "${STAGE}\WebView2Loader.dll"
  RMDir /r "$INSTDIR\licenses"
  File /r "${STAGE}\licenses"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\Velmora.lnk" "$INSTDIR\velmora.exe"

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  Call FindWebView2
  ${If} $0 == ""
    DetailPrint "${WEBVIEW2_MISSING}"
    MessageBox MB_OK|MB_ICONINFORMATION "${WEBVIEW2_MISSING}" /SD IDOK
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found."
  ${EndIf}
SectionEnd

Section "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\Velmora.lnk" "$INSTDIR\velmora.exe"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "Velmora, velmora-cli and a Start Menu entry."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "A shortcut to Velmora on the desktop."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Removes what the installer put there and nothing else: the data folder
; (%APPDATA%\app.velmora.desktop) and the user's Song Books stay, and so does the install
; folder when something else is in it.
Section "Uninstall"
  !insertmacro STOP_IF_RUNNING
  Delete "$INSTDIR\velmora.exe"
  Delete "$INSTDIR\velmora-cli.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Velmora.lnk"
  Delete "$DESKTOP\Velmora.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
