#!/usr/bin/env bash
# dicom_send against DCMTK's storescu, side by side in one run, both sending
# to the same storescp (TCP_NODELAY=1, --ignore: received, not stored):
#   - 2,000 files of 16 KB and 300 files of 512 KB;
#   - storescu with TCP_NODELAY=1 (the fair anchor) and in its default setting;
#   - peak memory of dicom_send for the small and the large batch;
#   - one file of 3 GB sent as stored, and one of 1 GB in Explicit VR sent
#     to a storescp that takes Implicit VR only (both tools convert): time
#     and peak memory (/usr/bin/time -v), both tools (QZ_BENCH_HUGE=0 skips);
#   - a ~300 MB multi-frame JPEG 2000 file sent to an Orthanc that takes
#     uncompressed syntaxes only (30 s idle limit): sent or not, time, peak
#     memory (QZ_BENCH_J2K=0 skips; storescu has no JPEG 2000 decoder);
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
work=$(mktemp -d -p "${QZ_BENCH_DIR:-/tmp}")
port=$((20000 + RANDOM % 20000))
iport=$((port + 1))
TCP_NODELAY=1 storescp --ignore -aet STORESCP "$port" >/dev/null 2>&1 &
scp=$!
TCP_NODELAY=1 storescp --ignore +xi -aet STORESCP "$iport" >/dev/null 2>&1 &
iscp=$!
orthanc=
trap 'kill $scp $iscp $orthanc 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.5
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$work" <<'PY'
import os, sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid
root = sys.argv[1]
# A Secondary Capture data set of 16-bit grey pixels, without its pixel data.
def secondary_capture(patient):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = patient
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelRepresentation = 0
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    return ds
def make(folder, count, size):
    os.makedirs(folder)
    for i in range(count):
        ds = secondary_capture("BENCH^MARK")
        ds.Columns = 512 if size > 65536 else 128
        ds.Rows = min(size // 2 // ds.Columns, 512)
        if size // 2 // ds.Columns > 512:
            ds.NumberOfFrames = size // 2 // ds.Columns // 512
        ds.PixelData = os.urandom(size)
        ds.save_as(os.path.join(folder, f"IM{i:05d}.dcm"), write_like_original=False)
# One file with pixel data of `size` bytes, written piece by piece (a few
# GB never sit in memory here).
def make_big(folder, size):
    os.makedirs(folder)
    ds = secondary_capture("BENCH^HUGE")
    ds.Rows = ds.Columns = 1024
    ds.NumberOfFrames = size // (1024 * 1024 * 2)
    path = os.path.join(folder, "IM00000.dcm")
    ds.save_as(path, write_like_original=False)
    block = os.urandom(64 * 1024 * 1024)
    with open(path, "ab") as f:
        f.write(b"\xe0\x7f\x10\x00OW\x00\x00" + size.to_bytes(4, "little"))
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
make(os.path.join(root, "small"), 2000, 16 * 1024)
make(os.path.join(root, "large"), 300, 512 * 1024)
if os.environ.get("QZ_BENCH_HUGE", "1") == "1":
    make_big(os.path.join(root, "huge"), 3 * 1024 * 1024 * 1024)
    make_big(os.path.join(root, "convert"), 1024 * 1024 * 1024)
if os.environ.get("QZ_BENCH_J2K", "1") == "1":
    import pydicom
    from pydicom.encaps import encapsulate, generate_pixel_data_frame
    source = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files", "J2K_pixelrep_mismatch.dcm")
    d = pydicom.dcmread(source)
    frame = next(generate_pixel_data_frame(d.PixelData))
    count = 300 * 1024 * 1024 // len(frame)
    d.PixelData = encapsulate([frame] * count)
    d.NumberOfFrames = count
    os.makedirs(os.path.join(root, "j2k"))
    d.save_as(os.path.join(root, "j2k", "IM00000.dcm"))
PY

# Peak memory of a command in KB, from /usr/bin/time -v.
peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }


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

# One large file: ours and storescu to the same storescp, each once (the
# files are read from the page cache alike: each tool is run once first).
big() {
  local label=$1 to=$2 file=$3
  "$call" 127.0.0.1 "$to" STORESCP "$file" >/dev/null 2>&1 || true
  local o f peak anchor_peak
  o=$(ms "$call" 127.0.0.1 "$to" STORESCP "$file")
  f=$(ms env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$to" "$file")
  peak=$(peak_kb "$call" 127.0.0.1 "$to" STORESCP "$file")
  anchor_peak=$(peak_kb env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$to" "$file")
  echo "$label: ours ${o} ms, storescu+NODELAY ${f} ms, ratio $(awk "BEGIN {printf \"%.2f\", $o/$f}");" \
       "peak ours ${peak} KB, storescu ${anchor_peak} KB"
}
if [ -d "$work/huge" ]; then
  big "huge (1 file of 3 GB, as stored)" "$port" "$work/huge/IM00000.dcm"
  rm -rf "$work/huge"
  big "convert (1 file of 1 GB, Explicit VR to an Implicit-only storescp)" "$iport" "$work/convert/IM00000.dcm"
  rm -rf "$work/convert"
fi

if [ -d "$work/j2k" ] && command -v Orthanc >/dev/null; then
  oport=$((port + 2)) hport=$((port + 3))
  mkdir "$work/orthanc"
  cat >"$work/orthanc/config.json" <<JSON
{"Name": "bench", "StorageDirectory": "$work/orthanc/db", "IndexDirectory": "$work/orthanc/db",
 "HttpPort": $hport, "DicomPort": $oport, "DicomAet": "ORTHANC", "DicomCheckCalledAet": false,
 "RemoteAccessAllowed": false, "AuthenticationEnabled": false, "Plugins": [], "DicomScpTimeout": 30,
 "AcceptedTransferSyntaxes": ["1.2.840.10008.1.2", "1.2.840.10008.1.2.1"]}
JSON
  Orthanc "$work/orthanc/config.json" >"$work/orthanc/log" 2>&1 &
  orthanc=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$hport/system" >/dev/null && break; sleep 0.2; done
  j2k="$work/j2k/IM00000.dcm"
  start=$(date +%s%N)
  /usr/bin/time -v "$call" 127.0.0.1 "$oport" ORTHANC "$j2k" >"$work/j2k.out" 2>"$work/j2k.err" || true
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/j2k.err")
  took=$((($(date +%s%N) - start) / 1000000))
  stored=$(curl -sf "http://127.0.0.1:$hport/statistics" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["CountInstances"])')
  echo "j2k ($(($(stat -c %s "$j2k") / 1048576)) MB, $(/usr/bin/python3 -c "import pydicom,sys; print(pydicom.dcmread(sys.argv[1], stop_before_pixels=True).NumberOfFrames)" "$j2k") frames) to an uncompressed-only Orthanc:" \
       "$(head -1 "$work/j2k.out"), Orthanc holds ${stored} instance(s); ${took} ms, peak ours ${peak} KB" \
       "$(grep -v $'^\t' "$work/j2k.err" | grep -m1 . || true)"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
