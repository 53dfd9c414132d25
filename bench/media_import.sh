#!/usr/bin/env bash
# The media import of a 2,000-image folder (one study) to storescp through
# the page (Chromium via the development server, mode "dicom"), against
# `storescu +sd` of the same folder; TCP_NODELAY=1 on both, storescp with
# --ignore. Timed from the click on the import button to the result on the
# page; also with a history folder, into which every sent file is moved.
# Usage: bench/media_import.sh [runs]   (build first; ui/node_modules installed)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-3}
server=build/quillmar-devserver
[ -x "$server" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
[ -d ui/node_modules/playwright-core ] || { echo "install the page's modules first: cd ui && npm ci" >&2; exit 1; }
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
TCP_NODELAY=1 storescp --ignore -aet STORESCP "$port" >/dev/null 2>&1 &
scp=$!
trap 'kill $scp 2>/dev/null; rm -rf "$work"' EXIT
until echoscu -to 5 127.0.0.1 "$port" >/dev/null 2>&1; do sleep 0.1; done

# 2,000 images of 16 KB, one patient, one study, one series.
/usr/bin/python3 - "$work/images" <<'PY'
import os, sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid
folder = sys.argv[1]
os.makedirs(folder)
study, series = generate_uid(), generate_uid()
for i in range(2000):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.PatientName, ds.PatientID = "BENCH^MARK", "B1"
    ds.StudyInstanceUID, ds.SeriesInstanceUID = study, series
    ds.StudyDate, ds.Modality, ds.SeriesNumber, ds.InstanceNumber = "20240131", "OT", 1, i + 1
    ds.Rows, ds.Columns = 64, 128
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit = 15
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelRepresentation = 0
    ds.PixelData = os.urandom(16 * 1024)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(os.path.join(folder, f"IM{i:05d}"), write_like_original=False)
PY

page=() anchor=() moved=()
for i in $(seq "$runs"); do
  anchor+=($(ms env TCP_NODELAY=1 storescu +sd -aec STORESCP 127.0.0.1 "$port" "$work/images"))
  while read -r t; do page+=("$t"); done < <(node bench/media_page.mjs "$server" "$work/images" "$port" 1)
done
while read -r t; do moved+=("$t"); done < <(node bench/media_page.mjs "$server" "$work/images" "$port" "$runs" "$work")
p=$(printf '%s\n' "${page[@]}" | median); a=$(printf '%s\n' "${anchor[@]}" | median); m=$(printf '%s\n' "${moved[@]}" | median)
echo "media import of 2,000 images, mode dicom: page ${p} ms, storescu +sd ${a} ms, ratio $(awk "BEGIN {printf \"%.2f\", $p/$a}");" \
     "with every file moved into the history: ${m} ms, ratio $(awk "BEGIN {printf \"%.2f\", $m/$a}")"
