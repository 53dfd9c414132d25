# What pydicom reads from each DICOM file named on the command line, or from
# the file records of one DICOMDIR (--dicomdir): the facts of a media list,
# one JSON object per file, as an independent reader for the tests.
import json
import sys

import pydicom

KEYS = [
    ("patientName", "PatientName"), ("patientId", "PatientID"), ("birthDate", "PatientBirthDate"),
    ("studyInstanceUid", "StudyInstanceUID"), ("studyDate", "StudyDate"),
    ("studyDescription", "StudyDescription"), ("accessionNumber", "AccessionNumber"),
    ("modality", "Modality"), ("seriesInstanceUid", "SeriesInstanceUID"), ("seriesNumber", "SeriesNumber"),
    ("seriesDescription", "SeriesDescription"), ("instanceNumber", "InstanceNumber"),
    ("sopClassUid", "SOPClassUID"), ("sopInstanceUid", "SOPInstanceUID"),
]
NUMBERS = {"seriesNumber", "instanceNumber"}


def text(value):
    if value is None:
        return None
    if isinstance(value, (list, pydicom.multival.MultiValue)):
        value = "\\".join(str(v) for v in value)
    value = str(value).strip(" \0")
    return value or None


def facts(*datasets):
    out = {}
    for key, keyword in KEYS:
        value = None
        for ds in datasets:
            if keyword in ds and ds[keyword].value not in (None, ""):
                value = ds[keyword].value
                break
        if key in NUMBERS:
            try:
                out[key] = int(value) if value not in (None, "") else None
            except (TypeError, ValueError):
                out[key] = None
        else:
            out[key] = text(value)
    return out


if sys.argv[1] == "--dicomdir":
    ds = pydicom.dcmread(sys.argv[2])
    records = []
    for patient in ds.patient_records:
        for study in patient.children:
            for series in study.children:
                for image in series.children:
                    f = facts(image, series, study, patient)
                    if f["sopClassUid"] is None and "ReferencedSOPClassUIDInFile" in image:
                        f["sopClassUid"] = str(image.ReferencedSOPClassUIDInFile)
                    if f["sopInstanceUid"] is None and "ReferencedSOPInstanceUIDInFile" in image:
                        f["sopInstanceUid"] = str(image.ReferencedSOPInstanceUIDInFile)
                    reference = image.ReferencedFileID
                    parts = [reference] if isinstance(reference, str) else list(reference)
                    f["file"] = "/".join(str(p).strip() for p in parts)
                    records.append(f)
    print(json.dumps(records))
else:
    result = {}
    for path in sys.argv[1:]:
        try:
            ds = pydicom.dcmread(path, stop_before_pixels=True)
            f = facts(ds)
            meta = ds.file_meta
            if "MediaStorageSOPClassUID" in meta:
                f["sopClassUid"] = text(meta.MediaStorageSOPClassUID)
            if "MediaStorageSOPInstanceUID" in meta:
                f["sopInstanceUid"] = text(meta.MediaStorageSOPInstanceUID)
            result[path] = f
        except Exception as e:  # a file pydicom cannot read is left out
            pass
    print(json.dumps(result))
