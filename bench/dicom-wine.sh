#!/usr/bin/env bash
# The Windows program's dicom_send against DCMTK's storescu.exe, both under
# the same Wine in one run, both sending the same 500 files of 16 KB to the
# same Linux storescp (TCP_NODELAY=1, --ignore: received, not stored). The
# Linux build and Linux storescu go beside them, to show what Wine costs.
# storescu.exe is built once by scripts/windows-storescu (cached).
# Usage: bench/dicom-wine.sh [runs]   (build both first: cmake --build --preset
# default, ./scripts/build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-3}
call=build/bench_dicom_call
wcall=build-windows/bench_dicom_call.exe
[ -x "$call" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
[ -f "$wcall" ] || { echo "build the Windows program first: ./scripts/build-windows" >&2; exit 1; }
storescu_exe=$(./scripts/windows-storescu | tail -1)
work=$(mktemp -d /tmp/qzw.XXXXXX)
port=$((20000 + RANDOM % 20000))
TCP_NODELAY=1 storescp --ignore -aet STORESCP "$port" >/dev/null 2>&1 &
scp=$!
trap 'kill $scp 2>/dev/null; rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import os, sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid
folder = os.path.join(sys.argv[1], "s")
os.makedirs(folder)
for i in range(500):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName = "BENCH^MARK"
    ds.Columns = 128
    ds.Rows = 64
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelRepresentation = 0
    ds.PixelData = os.urandom(16 * 1024)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(os.path.join(folder, f"{i:03d}.dcm"), write_like_original=False)
PY

files=("$work/s"/*.dcm)
# The same files as Windows programs name them (Wine's drive Z: is /); 500
# short names stay well inside a Windows command line's 32,767 characters.
wfiles=()
for f in "${files[@]}"; do wfiles+=("Z:${f//\//\\}"); done
# storescp is listening once an echo gets through.
for _ in $(seq 100); do echoscu 127.0.0.1 "$port" -aec STORESCP >/dev/null 2>&1 && break; sleep 0.1; done
# One Wine server for the whole run, started before the first measurement.
./scripts/wine-run cmd /c exit >/dev/null 2>&1

wine_ours=() wine_anchor=() linux_ours=() linux_anchor=()
# Wine's programs wait on its server for every file and socket call: on a
# busy machine each of those waits for a turn on a core, so the load is
# part of the figure.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$runs"); do
  wine_ours+=($(ms env TCP_NODELAY=1 ./scripts/wine-run "$wcall" 127.0.0.1 "$port" STORESCP "${wfiles[@]}"))
  wine_anchor+=($(ms env TCP_NODELAY=1 ./scripts/wine-run "$storescu_exe" -aec STORESCP 127.0.0.1 "$port" "${wfiles[@]}"))
  linux_ours+=($(ms "$call" 127.0.0.1 "$port" STORESCP "${files[@]}"))
  linux_anchor+=($(ms env TCP_NODELAY=1 storescu -aec STORESCP 127.0.0.1 "$port" "${files[@]}"))
done
# Both Windows senders must really have sent: a failed run would look fast.
env TCP_NODELAY=1 ./scripts/wine-run "$wcall" 127.0.0.1 "$port" STORESCP "${wfiles[@]:0:3}" >/dev/null 2>&1 ||
  { echo "the Windows program failed to send" >&2; exit 1; }
env TCP_NODELAY=1 ./scripts/wine-run "$storescu_exe" -aec STORESCP 127.0.0.1 "$port" "${wfiles[@]:0:3}" >/dev/null 2>&1 ||
  { echo "storescu.exe failed to send" >&2; exit 1; }

wo=$(printf '%s\n' "${wine_ours[@]}" | median); wa=$(printf '%s\n' "${wine_anchor[@]}" | median)
lo=$(printf '%s\n' "${linux_ours[@]}" | median); la=$(printf '%s\n' "${linux_anchor[@]}" | median)
ratio() { awk "BEGIN {printf \"%.2f\", $1/$2}"; }
echo "500 files of 16 KB, median of $runs, Wine start included on both Windows sides (load $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after):"
echo "  under Wine: ours ${wo} ms, storescu.exe ${wa} ms, ratio $(ratio "$wo" "$wa")"
echo "  on Linux:   ours ${lo} ms, storescu ${la} ms, ratio $(ratio "$lo" "$la")"
echo "  Windows build against Linux build: $(ratio "$wo" "$lo"); storescu.exe against storescu: $(ratio "$wa" "$la")"
