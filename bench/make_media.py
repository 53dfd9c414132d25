#!/usr/bin/python3
"""Media for bench/media.sh: small DICOM files in a CD's layout, their DICOMDIR, ZIP containers.

  make_media.py tree DIR N [--dicomdir]   N files below DIR (PATIENT/STUDY/SERIES/IMAGE folders)
  make_media.py dicomdir FILE N           a DICOMDIR of N image records (the files need not exist)
  make_media.py zip FILE N                a ZIP of N small DICOM files (deflate)
"""
import os
import struct
import sys
import zipfile

IMAGES_PER_SERIES = 100
SERIES_PER_STUDY = 10
STUDIES_PER_PATIENT = 5


def element(group, elem, vr, value):
    if isinstance(value, str):
        value = value.encode("latin-1")
        if len(value) % 2:
            value += b"\0" if vr == "UI" else b" "
    if vr in ("OB", "OW", "SQ", "UN", "UT"):
        return struct.pack("<HH2sHI", group, elem, vr.encode(), 0, len(value)) + value
    return struct.pack("<HH2sH", group, elem, vr.encode(), len(value)) + value


def file_bytes(sop_class, sop_instance, data):
    meta = (element(2, 1, "OB", b"\0\1") + element(2, 2, "UI", sop_class) + element(2, 3, "UI", sop_instance)
            + element(2, 0x10, "UI", "1.2.840.10008.1.2.1"))
    return b"\0" * 128 + b"DICM" + element(2, 0, "UL", struct.pack("<I", len(meta))) + meta + data


def layout(n):
    """(patient, study, series, image) numbers of n images."""
    per_patient = IMAGES_PER_SERIES * SERIES_PER_STUDY * STUDIES_PER_PATIENT
    for i in range(n):
        p, rest = divmod(i, per_patient)
        s, rest = divmod(rest, IMAGES_PER_SERIES * SERIES_PER_STUDY)
        se, im = divmod(rest, IMAGES_PER_SERIES)
        yield p, s, se, im


def uid(*parts):
    return "1.2.826.0.1.3680043.2.1125." + ".".join(str(x + 1) for x in parts)


def path_of(p, s, se, im):
    return [f"P{p:05d}", f"S{s:05d}", f"SE{se:04d}", f"IM{im:05d}"]


def image(p, s, se, im):
    data = (element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.2") + element(8, 0x18, "UI", uid(p, s, se, im))
            + element(8, 0x20, "DA", "20240101") + element(8, 0x50, "SH", f"A{p}{s}")
            + element(8, 0x60, "CS", "CT") + element(8, 0x1030, "LO", f"Study {s}")
            + element(8, 0x103E, "LO", f"Series {se}") + element(0x10, 0x10, "PN", f"Patient^{p}")
            + element(0x10, 0x20, "LO", f"ID{p}") + element(0x10, 0x30, "DA", "19700101")
            + element(0x20, 0xD, "UI", uid(p, s)) + element(0x20, 0xE, "UI", uid(p, s, se))
            + element(0x20, 0x11, "IS", str(se + 1)) + element(0x20, 0x13, "IS", str(im + 1))
            + element(0x28, 0x10, "US", struct.pack("<H", 16)) + element(0x28, 0x11, "US", struct.pack("<H", 16))
            + element(0x7FE0, 0x10, "OW", bytes(512)))
    return file_bytes("1.2.840.10008.5.1.4.1.1.2", uid(p, s, se, im), data)


def dicomdir(n):
    # Records in the order media are written; offsets filled in once every
    # record's place is known.
    records = []  # [type, level, body-without-links]
    last = None
    for p, s, se, im in layout(n):
        if last is None or p != last[0]:
            records.append(["PATIENT", 0, element(0x10, 0x10, "PN", f"Patient^{p}") + element(0x10, 0x20, "LO", f"ID{p}")])
        if last is None or (p, s) != last[:2]:
            records.append(["STUDY", 1, element(8, 0x20, "DA", "20240101") + element(8, 0x30, "TM", "120000")
                            + element(8, 0x50, "SH", f"A{p}{s}") + element(8, 0x1030, "LO", f"Study {s}")
                            + element(0x20, 0xD, "UI", uid(p, s)) + element(0x20, 0x10, "SH", str(s))])
        if last is None or (p, s, se) != last[:3]:
            records.append(["SERIES", 2, element(8, 0x60, "CS", "CT") + element(0x20, 0xE, "UI", uid(p, s, se))
                            + element(0x20, 0x11, "IS", str(se + 1))])
        records.append(["IMAGE", 3, element(4, 0x1500, "CS", "\\".join(path_of(p, s, se, im)))
                        + element(4, 0x1510, "UI", "1.2.840.10008.5.1.4.1.1.2") + element(4, 0x1511, "UI", uid(p, s, se, im))
                        + element(4, 0x1512, "UI", "1.2.840.10008.1.2.1") + element(0x20, 0x13, "IS", str(im + 1))])
        last = (p, s, se, im)

    def item(r, nxt, lower):
        body = (element(4, 0x1400, "UL", struct.pack("<I", nxt)) + element(4, 0x1410, "US", struct.pack("<H", 0xFFFF))
                + element(4, 0x1420, "UL", struct.pack("<I", lower)) + element(4, 0x1430, "CS", r[0]) + r[2])
        return struct.pack("<HHI", 0xFFFE, 0xE000, len(body)) + body

    head_meta = file_bytes("1.2.840.10008.1.3.10", uid(9, 9, 9), b"")
    before = (element(4, 0x1130, "CS", "BENCH") + element(4, 0x1200, "UL", b"\0\0\0\0")
              + element(4, 0x1202, "UL", b"\0\0\0\0") + element(4, 0x1212, "US", b"\0\0"))
    seq_head = struct.pack("<HH2sHI", 4, 0x1220, b"SQ", 0, 0xFFFFFFFF)
    offsets, at = [], len(head_meta) + len(before) + len(seq_head)
    for r in records:
        offsets.append(at)
        at += len(item(r, 0, 0))
    nexts, lowers = [0] * len(records), [0] * len(records)
    open_at = {}  # level -> index of the last record of that level under the current parent
    for i, r in enumerate(records):
        level = r[1]
        if level in open_at:
            nexts[open_at[level]] = offsets[i]
        if level > 0 and lowers[open_at[level - 1]] == 0:
            lowers[open_at[level - 1]] = offsets[i]
        open_at[level] = i
        for deeper in [l for l in open_at if l > level]:
            del open_at[deeper]
    before = (element(4, 0x1130, "CS", "BENCH") + element(4, 0x1200, "UL", struct.pack("<I", offsets[0]))
              + element(4, 0x1202, "UL", struct.pack("<I", max(o for i, o in enumerate(offsets) if records[i][1] == 0)))
              + element(4, 0x1212, "US", b"\0\0"))
    out = [head_meta, before, seq_head]
    out += [item(r, nexts[i], lowers[i]) for i, r in enumerate(records)]
    out.append(struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    return b"".join(out)


def main():
    what, target, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if what == "tree":
        for p, s, se, im in layout(n):
            parts = path_of(p, s, se, im)
            folder = os.path.join(target, *parts[:-1])
            if im == 0:
                os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, parts[-1]), "wb") as f:
                f.write(image(p, s, se, im))
        if "--dicomdir" in sys.argv:
            with open(os.path.join(target, "DICOMDIR"), "wb") as f:
                f.write(dicomdir(n))
    elif what == "dicomdir":
        with open(target, "wb") as f:
            f.write(dicomdir(n))
    elif what == "zip":
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            for p, s, se, im in layout(n):
                z.writestr("/".join(path_of(p, s, se, im)), image(p, s, se, im))


main()
