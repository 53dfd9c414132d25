#!/usr/bin/env bash
# dicom_send against DCMTK's storescu, side by side in one run, both sending
# to the same storescp (TCP_NODELAY=1, --ignore: received, not stored):
#   - 2,000 files of 16 KB and 300 files of 512 KB;
#   - storescu with TCP_NODELAY=1 (the fair anchor) and in its default setting;
#   - peak memory of dicom_send for the small and the large batch;
#   - one file of 1 GB sent as stored: time and peak memory, both tools;
#   - the window's main loop during the send of the 2,000 files: the longest
#     gap between ticks of a 16 ms timer with the command on the host's worker
#     and, as before the worker, on the loop thread; the send time beside
#     storescu's.
# Usage: bench/dicom.sh [runs]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-3}
call=build/bench_dicom_call
loop=build/bench_main_loop
[ -x "$call" ] && [ -x "$loop" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
TCP_NODELAY=1 storescp --ignore -aet STORESCP "$port" >/dev/null 2>&1 &
scp=$!
trap 'kill $scp 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.5

/usr/bin/python3 - "$work" <<'PY'
import os, sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid
root = sys.argv[1]
def make(folder, count, size):
    os.makedirs(folder)
    for i in range(count):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.PatientName = "BENCH^MARK"
        ds.Columns = 512 if size > 65536 else 128
        ds.Rows = min(size // 2 // ds.Columns, 512)
        if size // 2 // ds.Columns > 512:
            ds.NumberOfFrames = size // 2 // ds.Columns // 512
        ds.BitsAllocated = ds.BitsStored = 16
        ds.HighBit = 15
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.PixelRepresentation = 0
        ds.PixelData = os.urandom(size)
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.save_as(os.path.join(folder, f"IM{i:05d}.dcm"), write_like_original=False)
make(os.path.join(root, "small"), 2000, 16 * 1024)
make(os.path.join(root, "large"), 300, 512 * 1024)
if os.environ.get("QZ_BENCH_HUGE", "1") == "1":
    make(os.path.join(root, "huge"), 1, 1024 * 1024 * 1024)
PY


for batch in small large; do
  files=("$work/$batch"/*.dcm)
  ours=() fast=()
  for i in $(seq "$runs"); do
    ours+=($(ms "$call" 127.0.0.1 "$port" STORESCP "${files[@]}"))
    fast+=($(ms env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$port" "${files[@]}"))
  done
  o=$(printf '%s\n' "${ours[@]}" | median); f=$(printf '%s\n' "${fast[@]}" | median)
  # storescu without TCP_NODELAY waits on delayed acknowledgements: one run on 200 files, scaled.
  slow=$(ms storescu -aec STORESCP 127.0.0.1 "$port" "${files[@]:0:200}")
  slow_all=$((slow * ${#files[@]} / 200))
  peak=$(/usr/bin/time -f %M "$call" 127.0.0.1 "$port" STORESCP "${files[@]}" 2>&1 >/dev/null | tail -1)
  echo "$batch (${#files[@]} files): ours ${o} ms, storescu+NODELAY ${f} ms, ratio $(awk "BEGIN {printf \"%.2f\", $o/$f}");" \
       "storescu default ~${slow_all} ms (200 files scaled), ratio $(awk "BEGIN {printf \"%.3f\", $o/$slow_all}"); peak ${peak} KB"
done

small=("$work/small"/*.dcm)
worker_gaps=() thread_gaps=() worker_ms=() thread_ms=() fast=()
for i in $(seq "$runs"); do
  while read -r way gap took events; do
    if [ "$way" = worker ]; then worker_gaps+=("$gap"); worker_ms+=("$took"); worker_events=$events
    else thread_gaps+=("$gap"); thread_ms+=("$took"); fi
  done < <("$loop" 127.0.0.1 "$port" STORESCP "${small[@]}")
  fast+=($(ms env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$port" "${small[@]}"))
done
wg=$(printf '%s\n' "${worker_gaps[@]}" | sort -n | tail -1); tg=$(printf '%s\n' "${thread_gaps[@]}" | median)
wm=$(printf '%s\n' "${worker_ms[@]}" | median); tm=$(printf '%s\n' "${thread_ms[@]}" | median)
f=$(printf '%s\n' "${fast[@]}" | median)
echo "main loop during the send of ${#small[@]} files: longest 16 ms tick gap ${wg} ms on the worker (worst of $runs)," \
     "${tg} ms on the loop thread; send ${wm} ms through the worker, ${tm} ms on the loop thread," \
     "storescu+NODELAY ${f} ms, ratio $(awk "BEGIN {printf \"%.2f\", $wm/$f}"); ${worker_events} progress events"

if [ -d "$work/huge" ]; then
  huge=("$work/huge"/*.dcm)
  o=$(ms "$call" 127.0.0.1 "$port" STORESCP "${huge[@]}")
  f=$(ms env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$port" "${huge[@]}")
  peak=$(/usr/bin/time -f %M "$call" 127.0.0.1 "$port" STORESCP "${huge[@]}" 2>&1 >/dev/null | tail -1)
  anchor_peak=$(/usr/bin/time -f %M env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$port" "${huge[@]}" 2>&1 >/dev/null | tail -1)
  echo "huge (1 file of 1 GB): ours ${o} ms, storescu+NODELAY ${f} ms, ratio $(awk "BEGIN {printf \"%.2f\", $o/$f}");" \
       "peak ours ${peak} KB, storescu ${anchor_peak} KB"
fi
