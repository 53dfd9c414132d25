#!/usr/bin/env bash
# The setup program under Wine, as a user would run it silently:
#
#   installer_wine.sh SETUP.exe VERSION
#
# installs for the Wine user without administrator rights, runs the installed
# program, checks the Start-menu shortcut, the version resource and the entry
# in "Apps & features", then runs the uninstaller as Windows would (its
# QuietUninstallString) and checks that everything it installed is gone while
# the settings folder is untouched. WINEPREFIX names a prefix of this test's
# own (made on first use): the test waits for all of its processes to end.
set -euo pipefail

setup=$1
version=$2
: "${WINEPREFIX:?WINEPREFIX must name a prefix for this test alone}"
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

# --- uninstall, as "Apps & features" starts it --------------------------------
quiet=$(reg_value QuietUninstallString)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
status=0
read -ra uninstall_args <<<"${quiet##*\" }"
wine "$uninstaller" "${uninstall_args[@]}" || status=$?
# The uninstaller copies itself to the temporary folder, starts the copy and
# returns at once; the copy does the work. It is done when every process of
# this prefix has ended.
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
