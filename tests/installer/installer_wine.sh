#!/usr/bin/env bash
# The setup program under Wine, as a user would run it silently:
#
#   installer_wine.sh SETUP.exe VERSION
#
# installs for the Wine user without administrator rights, runs the installed
# program, checks the Start-menu shortcut, the version resource and the entry
# in "Apps & features". Then, with the installed program running: a newer
# setup closes the idle program and replaces it; a setup and an uninstaller
# whose request the program's page does not confirm (the user goes on
# importing) fail with exit code 3 and change nothing. Last it runs the
# uninstaller as Windows would (its QuietUninstallString) while the program
# runs, and checks that the program closed and everything the setup installed
# is gone while the settings folder is untouched.
#
# WINEPREFIX names a prefix of this test's own (made on first use): the test
# waits for all of its processes to end. The newer setup is made here with
# makensis from QZ_SETUP_NSI, QZ_SETUP_PROGRAM and QZ_SETUP_ICON.
set -euo pipefail

setup=$1
version=$2
: "${WINEPREFIX:?WINEPREFIX must name a prefix for this test alone}"
: "${QZ_SETUP_NSI:?}" "${QZ_SETUP_PROGRAM:?}" "${QZ_SETUP_ICON:?}"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmarZuvezo'
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
check_eq() { # what expected actual
  [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# Wine's answer without the CR of its console.
wine_out() { wine "$@" | tr -d '\r'; }
win_env() { wine_out cmd /c echo "%$1%"; }
unix_path() { wine_out winepath -u "$1"; }

# The value of one entry of the uninstall key as last read into $entries, or
# nothing when it is missing.
entries=
reg_value() { sed -n "s/^ *$1 *REG_[A-Z_]* *//p" <<<"$entries"; }

mkdir -p "$(dirname "$WINEPREFIX")"
wine_out cmd /c exit 0 >/dev/null # makes the prefix on first use

local_appdata=$(unix_path "$(win_env LOCALAPPDATA)")
appdata=$(unix_path "$(win_env APPDATA)")
install_dir="$local_appdata/Programs/Quillmar Zuvezo"
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Quillmar Zuvezo.lnk"
settings="$appdata/.QuillmarBridge/config.json"
# The browser profile the program makes for its window: the program's data,
# not the setup's.
profile_file="$local_appdata/Quillmar Zuvezo/web/Local State"

work=$(mktemp -d)
program_pid=
cleanup() {
  [[ -z "$program_pid" ]] || kill "$program_pid" 2>/dev/null || true
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to a generous limit for a command to succeed.
wait_for() { # what command…
  local what=$1 i
  shift
  for ((i = 0; i < 1200; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "waited in vain for $what"
  return 1
}

# Starts the installed program without a browser (it prints its page address
# instead) and waits until it serves.
start_program() {
  QZ_PRINT_URL=1 wine "$install_dir/quillmar-zuvezo.exe" >"$work/url" 2>/dev/null &
  program_pid=$!
  wait_for "the program's page address" grep -q '^http://127.0.0.1:[0-9]*/#launch=' "$work/url"
  local url
  url=$(head -n1 "$work/url" | tr -d '\r')
  origin=${url%%/#*}
  token=${url##*#launch=}
}
program_ended() { ! kill -0 "$program_pid" 2>/dev/null; }
wait_program_ended() { # what
  wait_for "$1" program_ended && wait "$program_pid" 2>/dev/null || true
  program_pid=
}

# A page that holds its event stream and never answers the close question,
# as a user who goes on importing.
bridge() { curl -s -b "$work/jar" -H 'X-Quillmar-Bridge: 1' "$@"; }
open_page() {
  curl -s -c "$work/jar" -H 'X-Quillmar-Bridge: 1' --data-binary "$token" "$origin/__bridge/session" >/dev/null
  : >"$work/events"
  bridge -N "$origin/__bridge/events" >"$work/events" &
  page_pid=$!
  # The stream counts once its first line has come.
  wait_for "the page's event stream" test -s "$work/events"
}
close_page() {
  kill "$page_pid" 2>/dev/null || true
  wait "$page_pid" 2>/dev/null || true
}

# The installed program's file ends with what `next` appended to it, or not.
installed_marker() { tail -c 16 "$install_dir/quillmar-zuvezo.exe" | tr -d '\0'; }

# What an earlier run that stopped half-way may have left.
rm -rf "$install_dir" "$shortcut" "$appdata/.QuillmarBridge" "$local_appdata/Quillmar Zuvezo"
wine reg delete "$key" /f >/dev/null 2>&1 || true

mkdir -p "$(dirname "$settings")"
settings_text='{"importMode":"dicom","dicomAet":"PACS"}'
printf '%s' "$settings_text" >"$settings"
mkdir -p "$(dirname "$profile_file")"
printf '{}' >"$profile_file"

# Wine does not ask for administrator rights, Windows would: the setup's
# manifest must ask for none.
grep -aq 'requestedExecutionLevel level="asInvoker"' "$setup" ||
  fail "the setup's manifest asks for more than the user's own rights"

# --- install ---------------------------------------------------------------
status=0
wine "$setup" /S || status=$?
wineserver -w
check_eq "setup exit code" 0 "$status"

for f in quillmar-zuvezo.exe uninstall.exe; do
  [[ -f "$install_dir/$f" ]] || fail "not installed: $install_dir/$f"
done
[[ -f "$shortcut" ]] || fail "no Start-menu shortcut: $shortcut"

check_eq "installed program's --version" "quillmar-zuvezo 0.1.0" \
  "$(wine_out "$install_dir/quillmar-zuvezo.exe" --version)"

# The program file carries its icon and version resource.
resources=$(x86_64-w64-mingw32-windres -i "$install_dir/quillmar-zuvezo.exe" -O rc 2>/dev/null || true)
IFS=. read -r major minor patch <<<"$version"
for expected in "RT_GROUP_ICON" "FILEVERSION $major, $minor, $patch, 0" \
                'VALUE "ProductName", "Quillmar Zuvezo"' 'VALUE "FileDescription", "Quillmar Zuvezo"' \
                "VALUE \"ProductVersion\", \"$version.0\""; do
  grep -qF "$expected" <<<"$resources" || fail "resource of the installed program lacks: $expected"
done

win_install_dir="$(win_env LOCALAPPDATA)\\Programs\\Quillmar Zuvezo"
entries=$(wine_out reg query "$key" 2>/dev/null || true)
check_eq DisplayName "Quillmar Zuvezo" "$(reg_value DisplayName)"
check_eq DisplayVersion "$version" "$(reg_value DisplayVersion)"
check_eq Publisher "Quillmar Zuvezo" "$(reg_value Publisher)"
check_eq InstallLocation "$win_install_dir" "$(reg_value InstallLocation)"
check_eq DisplayIcon "\"$win_install_dir\\quillmar-zuvezo.exe\",0" "$(reg_value DisplayIcon)"
check_eq UninstallString "\"$win_install_dir\\uninstall.exe\"" "$(reg_value UninstallString)"
check_eq QuietUninstallString "\"$win_install_dir\\uninstall.exe\" /S" "$(reg_value QuietUninstallString)"
check_eq NoModify 0x1 "$(reg_value NoModify)"
check_eq NoRepair 0x1 "$(reg_value NoRepair)"
size_kb=$(( $(reg_value EstimatedSize) + 0 ))
program_kb=$(( $(stat -c %s "$install_dir/quillmar-zuvezo.exe" 2>/dev/null || echo 1024) / 1024 ))
(( size_kb >= program_kb )) || fail "EstimatedSize $size_kb KiB is below the program's $program_kb KiB"

# --- an update while the program runs -----------------------------------------
IFS=. read -r major minor patch <<<"$version"
next_version="$major.$minor.$((patch + 1))"
# The next version's program: the same one, told apart by what follows it.
cp "$QZ_SETUP_PROGRAM" "$work/next.exe"
printf 'qz-next-version\0' >>"$work/next.exe"
next_setup="$work/QuillmarZuvezo-Setup-$next_version.exe"
makensis -V1 -INPUTCHARSET UTF8 -DVERSION="$next_version" -DPROGRAM="$work/next.exe" -DICON="$QZ_SETUP_ICON" \
  -DOUTFILE="$next_setup" "$QZ_SETUP_NSI" >/dev/null

# Idle and without a page: it closes when asked, and the update goes in.
start_program
status=0
wine "$next_setup" /S || status=$?
check_eq "update with the program running: exit code" 0 "$status"
wait_program_ended "the program to close for the update"
wineserver -w
check_eq "update: the new program file" "qz-next-version" "$(installed_marker)"
entries=$(wine_out reg query "$key" 2>/dev/null || true)
check_eq "update: DisplayVersion" "$next_version" "$(reg_value DisplayVersion)"

temp_dir=$(unix_path "$(win_env TEMP)")
log_file="$temp_dir/QuillmarZuvezo-Setup.log"
rm -f "$log_file"

# A page that keeps the program open: the setup asks, waits, fails and
# changes nothing.
start_program
open_page
status=0
wine "$setup" /S /CLOSEWAIT=5 || status=$?
check_eq "setup while the page goes on: exit code" 3 "$status"
grep -q '"kind":"close_requested"' "$work/events" || fail "the page was not asked to close"
program_ended && fail "the program ended though its page did not confirm"
check_eq "refused update: the program file" "qz-next-version" "$(installed_marker)"
entries=$(wine_out reg query "$key" 2>/dev/null || true)
check_eq "refused update: DisplayVersion" "$next_version" "$(reg_value DisplayVersion)"
grep -q 'the running program did not close, nothing was changed' "$log_file" 2>/dev/null ||
  fail "no line in the setup's log $log_file"

# The same for the uninstaller. It copies itself to the temporary folder and
# returns at once (the copy's exit code reaches no one, as with "Apps &
# features"; running it in place would need a path without quotes, which
# Wine's command line cannot give); the copy is done once its log line is
# there and its process has ended.
wine "$install_dir/uninstall.exe" /S /CLOSEWAIT=5 || fail "the uninstaller did not start"
uninstaller_logged() { [[ $(grep -c 'Un\.exe: the running program did not close' "$log_file" 2>/dev/null) -ge 1 ]]; }
uninstaller_gone() { ! pgrep -f 'Un\.exe' >/dev/null; }
wait_for "the uninstaller's log line" uninstaller_logged
wait_for "the uninstaller to end" uninstaller_gone
program_ended && fail "the program ended though its page did not confirm"
for f in quillmar-zuvezo.exe uninstall.exe; do
  [[ -f "$install_dir/$f" ]] || fail "a refused uninstall removed $f"
done
[[ -f "$shortcut" ]] || fail "a refused uninstall removed the shortcut"
wine reg query "$key" >/dev/null 2>&1 || fail "a refused uninstall removed the uninstall key"

# The user ends the program after all: the page confirms.
bridge -d '{}' "$origin/__bridge/service/confirm_close" >/dev/null
wait_program_ended "the program to close once its page confirmed"
close_page

# --- uninstall, as "Apps & features" starts it, with the program running ------
start_program
quiet=$(reg_value QuietUninstallString)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
status=0
read -ra uninstall_args <<<"${quiet##*\" }"
wine "$uninstaller" "${uninstall_args[@]}" || status=$?
# The uninstaller copies itself to the temporary folder, starts the copy and
# returns at once; the copy does the work. It is done when every process of
# this prefix has ended, the program too, which it asked to close.
wait_program_ended "the program to close for the uninstaller"
wineserver -w
check_eq "uninstaller exit code" 0 "$status"

[[ ! -e "$install_dir" ]] || fail "the program folder is still there: $(ls -A "$install_dir" | tr '\n' ' ')"
[[ ! -e "$shortcut" ]] || fail "the Start-menu shortcut is still there"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstall key is still there"; fi
if [[ -f "$settings" ]]; then
  check_eq "settings after uninstall" "$settings_text" "$(cat "$settings")"
else
  fail "the settings file is gone"
fi
[[ -f "$profile_file" ]] || fail "the program's browser profile is gone"
# The "Programs" folder is the user's own and stays.
[[ -d "$local_appdata/Programs" ]] || fail "the user's Programs folder was removed"

if ((failures)); then
  printf '%d check(s) failed\n' "$failures" >&2
  exit 1
fi
echo "installer: install, run, uninstall under Wine: all checks passed"
