#!/usr/bin/env bash
# Local media, side by side in one run:
#   - extracting a study ZIP of 300 DICOM-like files (~150 MB, deflate):
#     extract_dicom_zip against `unzip -o -q` and `7zz x -y`;
#   - scanning a tree of 20,000 files (half with the DICOM marker):
#     scan_media_for_dicom against `find DIR -type f`;
#   - peak memory of the extraction for a small and a 1 GB entry;
#   - the scan with each file's facts against the marker test alone (20,000
#     files, with and without DICOMDIR), a DICOMDIR of 25k/50k/100k records
#     against pydicom, and (bench/media_many.sh) 20,000 and 100,000 small ZIP
#     entries against unzip and 7-Zip, 200,000 files against a Python walk
#     that opens each one.
# Each figure is the median of N runs. Usage: [BIG=0] bench/media.sh [runs]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
call=build/bench_media_call
[ -x "$call" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }


# A study: 300 files of ~512 KB, half noise and half a smooth gradient (deflates to about half).
/usr/bin/python3 - "$work/study" <<'PY'
import os, sys, random
root = sys.argv[1]
rnd = random.Random(1)
for s in range(3):
    d = os.path.join(root, f"SE{s}")
    os.makedirs(d)
    for i in range(100):
        body = bytearray(b"\0" * 128 + b"DICM")
        body += bytes(rnd.getrandbits(8) for _ in range(1024)) * 1
        body += bytes((j // 7) % 256 for j in range(256 * 1024))
        body += os.urandom(256 * 1024 - 1024)
        open(os.path.join(d, f"IM{i:04d}"), "wb").write(body)
PY
(cd "$work/study" && 7zz a -tzip -mm=Deflate -mx=5 -bd -bso0 "$work/study.zip" . >/dev/null)
zip_mb=$(( $(stat -c %s "$work/study.zip") / 1048576 ))

ours=() unz=() sz=()
for i in $(seq "$runs"); do
  rm -rf "$work/o1" "$work/o2" "$work/o3"
  ours+=($(ms "$call" extract "$work/study.zip" "$work/o1"))
  unz+=($(ms unzip -o -q "$work/study.zip" -d "$work/o2"))
  sz+=($(ms 7zz x -y -bd -bso0 "-o$work/o3" "$work/study.zip"))
done
o=$(printf '%s\n' "${ours[@]}" | median); u=$(printf '%s\n' "${unz[@]}" | median); z=$(printf '%s\n' "${sz[@]}" | median)
best=$(( u < z ? u : z ))
echo "extract ${zip_mb} MB zip, 300 files: ours ${o} ms, unzip ${u} ms, 7zz ${z} ms; ratio to the faster $(awk "BEGIN {printf \"%.2f\", $o/$best}")"

# A tree of 20,000 files in 200 folders, half with the marker.
/usr/bin/python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(200):
    p = os.path.join(root, f"D{d:03d}")
    os.makedirs(p)
    for f in range(100):
        body = (b"\0" * 128 + b"DICM" if f % 2 == 0 else b"\0" * 132) + b"\0" * 64
        open(os.path.join(p, f"F{f:03d}"), "wb").write(body)
PY
scan=() fnd=()
for i in $(seq "$runs"); do
  scan+=($(ms "$call" scan "$work/tree"))
  fnd+=($(ms find "$work/tree" -type f))
done
s=$(printf '%s\n' "${scan[@]}" | median); f=$(printf '%s\n' "${fnd[@]}" | median)
echo "scan 20,000 files: ours ${s} ms, find ${f} ms, ratio $(awk "BEGIN {printf \"%.2f\", $s/($f>0?$f:1)}")"

# Peak memory: a small entry against a 1 GB entry.
head -c 1048576 /dev/zero > "$work/small.bin"
head -c 1073741824 /dev/zero > "$work/large.bin"
(cd "$work" && 7zz a -tzip -mm=Deflate -bd -bso0 small.zip small.bin >/dev/null && 7zz a -tzip -mm=Deflate -bd -bso0 large.zip large.bin >/dev/null)
rm -f "$work/large.bin"
peak() { /usr/bin/time -f %M "$call" extract "$1" "$2" 2>&1 >/dev/null | tail -1; }
echo "peak memory of the extraction: 1 MB entry $(peak "$work/small.zip" "$work/p1") KB, 1 GB entry $(peak "$work/large.zip" "$work/p2") KB"

# Media of a receptionist's kind, made by bench/make_media.py: small CT files
# in PATIENT/STUDY/SERIES folders with their DICOMDIR.
make=bench/make_media.py
big=${BIG:-1}   # BIG=0 leaves out the 100,000 and 200,000 cases

# The scan with each file's facts against the scan before (the marker test
# alone, `scan-plain`), on 20,000 files with a DICOMDIR and without.
/usr/bin/python3 "$make" tree "$work/cd" 20000 --dicomdir
/usr/bin/python3 "$make" tree "$work/nodir" 20000
"$call" scan "$work/cd"
for tree in cd nodir; do
  new=() old=()
  for i in $(seq "$runs"); do
    old+=($(ms "$call" scan-plain "$work/$tree"))
    new+=($(ms "$call" scan "$work/$tree"))
  done
  n=$(printf '%s\n' "${new[@]}" | median); o=$(printf '%s\n' "${old[@]}" | median)
  echo "scan 20,000 files ($([ "$tree" = cd ] && echo with || echo without) DICOMDIR): with facts ${n} ms, marker only ${o} ms, ratio $(awk "BEGIN {printf \"%.2f\", $n/($o>0?$o:1)}")"
done

# A DICOMDIR of 25,000 / 50,000 / 100,000 records, read whole, against pydicom
# reading it and walking its records.
sizes="25000 50000"; [ "$big" = 1 ] && sizes="$sizes 100000"
for n in $sizes; do
  /usr/bin/python3 "$make" dicomdir "$work/DICOMDIR-$n" "$n"
  ours=$(ms "$call" dicomdir "$work/DICOMDIR-$n")
  py=$(ms /usr/bin/python3 -c 'import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
n = sum(1 for r in ds.DirectoryRecordSequence if r.DirectoryRecordType == "IMAGE" and "ReferencedFileID" in r)
print(n)' "$work/DICOMDIR-$n")
  echo "DICOMDIR $n records: ours ${ours} ms, pydicom ${py} ms, ratio $(awk "BEGIN {printf \"%.2f\", $ours/($py>0?$py:1)}")"
done

# Many small entries against unzip and 7-Zip, and the scan of 200,000 files
# against a Python walk: bench/media_many.sh.
if [ "$big" = 1 ]; then
  bench/media_many.sh "$runs"
else
  SIZES=20000 FILES=0 bench/media_many.sh "$runs"
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
