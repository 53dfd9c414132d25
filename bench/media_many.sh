#!/usr/bin/env bash
# Many small things, side by side in one run (made here, at run time, in a
# temporary folder on the disk of QZ_BENCH_DIR, /tmp by default):
#   - extracting ZIPs of 20,000 and 100,000 small DICOM files (deflate):
#     extract_dicom_zip against `unzip -o -q` and `7zz x -y`, ratio to the
#     faster of the two;
#   - scanning a tree of 200,000 small DICOM files (CD layout, no DICOMDIR)
#     with each file's facts against a Python walk that opens each file and
#     reads its preamble and marker.
# Each figure is the median of N runs. Usage: bench/media_many.sh [runs]   (build first)
# SIZES="20000 100000" and FILES=200000 choose the cases (FILES=0 skips the scan);
# QZ_MEDIA_BEFORE=<another build of bench_media_call> times that one too, in
# the same runs, for a before/after figure.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-3}
call=${QZ_MEDIA_CALL:-build/bench_media_call}   # QZ_MEDIA_CALL: another build of it
make=bench/make_media.py
[ -x "$call" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
work=$(mktemp -d -p "${QZ_BENCH_DIR:-/tmp}")
trap 'rm -rf "$work"' EXIT
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

for n in ${SIZES:-20000 100000}; do
  /usr/bin/python3 "$make" zip "$work/small-$n.zip" "$n"
  ours=() unz=() sz=() old=()
  for i in $(seq "$runs"); do
    rm -rf "$work/x1" "$work/x2" "$work/x3" "$work/x4"
    ours+=($(ms "$call" extract "$work/small-$n.zip" "$work/x1"))
    [ -n "${QZ_MEDIA_BEFORE:-}" ] && old+=($(ms "$QZ_MEDIA_BEFORE" extract "$work/small-$n.zip" "$work/x4"))
    unz+=($(ms unzip -o -q "$work/small-$n.zip" -d "$work/x2"))
    sz+=($(ms 7zz x -y -bd -bso0 "-o$work/x3" "$work/small-$n.zip"))
  done
  rm -rf "$work/x1" "$work/x2" "$work/x3" "$work/x4" "$work/small-$n.zip"
  o=$(printf '%s\n' "${ours[@]}" | median); u=$(printf '%s\n' "${unz[@]}" | median); z=$(printf '%s\n' "${sz[@]}" | median)
  best=$(( u < z ? u : z ))
  echo "extract $n small entries: ours ${o} ms (${ours[*]}), unzip ${u} ms (${unz[*]}), 7zz ${z} ms (${sz[*]});" \
       "ratio to the faster $(awk "BEGIN {printf \"%.2f\", $o/$best}")"
  if [ ${#old[@]} -gt 0 ]; then
    b=$(printf '%s\n' "${old[@]}" | median)
    echo "  before: ${b} ms (${old[*]}), ratio to the faster $(awk "BEGIN {printf \"%.2f\", $b/$best}")"
  fi
done

files=${FILES:-200000}
if [ "$files" -gt 0 ]; then
  /usr/bin/python3 "$make" tree "$work/many" "$files"
  ours=() py=() old=()
  for i in $(seq "$runs"); do
    ours+=($(ms "$call" scan "$work/many"))
    [ -n "${QZ_MEDIA_BEFORE:-}" ] && old+=($(ms "$QZ_MEDIA_BEFORE" scan "$work/many"))
    py+=($(ms /usr/bin/python3 -c 'import os, sys
n = 0
for root, dirs, files in os.walk(sys.argv[1]):
    for f in files:
        with open(os.path.join(root, f), "rb") as h:
            n += h.read(132)[128:132] == b"DICM" or 0
print(n)' "$work/many"))
  done
  o=$(printf '%s\n' "${ours[@]}" | median); p=$(printf '%s\n' "${py[@]}" | median)
  echo "scan $files files: ours ${o} ms (${ours[*]}), Python walk ${p} ms (${py[*]}), ratio $(awk "BEGIN {printf \"%.2f\", $o/($p>0?$p:1)}")"
  if [ ${#old[@]} -gt 0 ]; then
    b=$(printf '%s\n' "${old[@]}" | median)
    echo "  before: ${b} ms (${old[*]}), ratio $(awk "BEGIN {printf \"%.2f\", $b/($p>0?$p:1)}")"
  fi
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
