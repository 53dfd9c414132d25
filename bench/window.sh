#!/usr/bin/env bash
# Window start-up and footprint, side by side with a minimal WebKitGTK program
# (anchor_webview.c) in one run under Xvfb:
#   - start to the page's first native call (ours: get_config opening the
#     settings file; the anchor: its page's first message), median of N runs;
#   - resident memory of the program and its web view processes at idle;
#   - the size of the compressed page compiled into the program.
# Usage: bench/window.sh [runs]   (build first: ./scripts/build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-7}
build=build
command -v inotifywait >/dev/null || { apt-get install -y -qq inotify-tools >/dev/null; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cc -O2 -o "$work/anchor" bench/anchor_webview.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
export DISPLAY=:97
sleep 1

tree_rss_kb() {  # resident memory of a process and all its descendants
  local total=0 pid
  for pid in $1 $(pgrep -P "$1" 2>/dev/null) $(for c in $(pgrep -P "$1" 2>/dev/null); do pgrep -P "$c"; done); do
    total=$((total + $(awk '/VmRSS/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)))
  done
  echo "$total"
}

ours_ms=() anchor_ms=() ours_rss=0 anchor_rss=0
for i in $(seq "$runs"); do
  home="$work/home$i"; mkdir -p "$home/.config/.QuillmarBridge"; echo '{}' > "$home/.config/.QuillmarBridge/config.json"
  inotifywait -q -e open --format '%f' "$home/.config/.QuillmarBridge" > "$work/opened" &
  watcher=$!
  sleep 0.3
  start=$(date +%s%N)
  HOME="$home" XDG_CONFIG_HOME= "$build/quillmar-zuvezo" 2>/dev/null &
  prog=$!
  while ! grep -q config.json "$work/opened" 2>/dev/null; do sleep 0.005; done
  ours_ms+=($(( ($(date +%s%N) - start) / 1000000 )))
  kill $watcher 2>/dev/null || true
  if [ "$i" = "$runs" ]; then sleep 3; ours_rss=$(tree_rss_kb $prog); fi
  kill $prog; wait $prog 2>/dev/null || true

  "$work/anchor" > "$work/anchor.out" 2>/dev/null &
  anchor=$!
  while [ ! -s "$work/anchor.out" ]; do sleep 0.005; done
  anchor_ms+=($(head -1 "$work/anchor.out"))
  if [ "$i" = "$runs" ]; then sleep 3; anchor_rss=$(tree_rss_kb $anchor); fi
  kill $anchor; wait $anchor 2>/dev/null || true
done

o=$(printf '%s\n' "${ours_ms[@]}" | median); a=$(printf '%s\n' "${anchor_ms[@]}" | median)
read -r packed raw <<<"$(grep -oE '\{asset_[0-9]+, [0-9]+\}, [0-9]+' $build/generated/page_assets_data.cpp |
  awk -F'[ ,}]+' '{p+=$2; r+=$3} END {print p, r}')"
echo "start to first native call: ours ${o} ms, anchor ${a} ms, ratio $(awk "BEGIN {printf \"%.2f\", $o/$a}") (median of $runs)"
echo "resident memory at idle:    ours $((ours_rss / 1024)) MB, anchor $((anchor_rss / 1024)) MB, ratio $(awk "BEGIN {printf \"%.2f\", $ours_rss/$anchor_rss}")"
echo "embedded page:              $packed bytes compressed from $raw bytes ($(awk "BEGIN {printf \"%.1f\", 100*$packed/$raw}") %)"
