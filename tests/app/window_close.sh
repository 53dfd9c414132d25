#!/usr/bin/env bash
# The real window under Xvfb, closed as the user closes it with nothing
# running: it closes and the program ends with 0. Start-up commands may still
# run when the first request comes (the page is then asked instead), so the
# request is repeated until the window is gone, with a generous limit.
#   window_close.sh PROGRAM CLOSE_WINDOW
set -euo pipefail
program=$1 close_window=$2
work=$(mktemp -d)
exec 3> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
# The web view's helper processes may still write below HOME for a moment
# after the program has ended; what they leave is not this test's result.
trap 'kill $xvfb ${prog:-} 2>/dev/null; rm -rf "$work" 2>/dev/null || true' EXIT
for _ in $(seq 900); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$work/displayfd")
mkdir -p "$work/home/.config/.QuillmarBridge"
echo '{}' > "$work/home/.config/.QuillmarBridge/config.json"
HOME="$work/home" XDG_CONFIG_HOME= "$program" &
prog=$!
# A window that goes away while xdotool looks through the tree ends the
# search with BadWindow; it is asked again until the window is there.
window=
for _ in $(seq 900); do
  window=$(xdotool search --onlyvisible --name '^Quillmar Zuvezo$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
for _ in $(seq 45); do
  "$close_window" "$window" || true
  for _ in $(seq 20); do
    kill -0 "$prog" 2>/dev/null || break 2
    sleep 0.1
  done
done
if kill -0 "$prog" 2>/dev/null; then
  echo "the window did not close" >&2
  exit 1
fi
wait "$prog"
