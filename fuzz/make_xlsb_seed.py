#!/usr/bin/env python3
"""Writes a minimal binary workbook (XLSB, BIFF12 records in a ZIP package) with the kinds of
values the workbook reader knows: shared and inline strings, integers (RK), floats, booleans,
errors, a date and an elapsed time, on two sheets. Usage: make_xlsb_seed.py <output file>."""
import struct
import sys
import zipfile


def varint(v, limit):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v and len(out) + 1 < limit:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def rec(kind, data=b""):
    return varint(kind, 2) + varint(len(data), 4) + data


def wide(s):
    raw = s.encode("utf-16-le")
    return struct.pack("<I", len(raw) // 2) + raw


def cell(col, style=0):
    return struct.pack("<II", col, style)


REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"

workbook = rec(153, struct.pack("<II", 0, 0))
rels = [("rS", "sharedStrings", "sharedStrings.bin"), ("rY", "styles", "styles.bin")]
sheets = {
    "Data": rec(0, struct.pack("<I", 0)) + rec(7, cell(0) + struct.pack("<I", 0)) + rec(7, cell(1) + struct.pack("<I", 1))
    + rec(0, struct.pack("<I", 1)) + rec(2, cell(0) + struct.pack("<I", (42 << 2) | 2)) + rec(5, cell(1) + struct.pack("<d", 0.1 + 0.2))
    + rec(0, struct.pack("<I", 2)) + rec(4, cell(0) + b"\x01") + rec(3, cell(1) + b"\x07")
    + rec(0, struct.pack("<I", 3)) + rec(5, cell(0, 1) + struct.pack("<d", 45356.5)) + rec(5, cell(1, 2) + struct.pack("<d", 1.5))
    + rec(0, struct.pack("<I", 4)) + rec(6, cell(0) + wide("inline")) + rec(8, cell(1) + wide("formula")),
    "Second": rec(0, struct.pack("<I", 4)) + rec(2, cell(2) + struct.pack("<I", (7 << 2) | 2)),
}
for i, name in enumerate(sheets, 1):
    workbook += rec(156, struct.pack("<II", 0, i) + wide("r%d" % i) + wide(name))
    rels.append(("r%d" % i, "worksheet", "worksheets/sheet%d.bin" % i))
styles = rec(44, struct.pack("<H", 164) + wide("[h]:mm:ss")) + rec(617)
for fmt in (0, 14, 164):
    styles += rec(47, struct.pack("<HH", 0xFFFF, fmt))
styles += rec(618)
strings = rec(19, b"\x00" + wide("Name")) + rec(19, b"\x00" + wide("Amount"))


def rels_xml(items):
    body = "".join('<Relationship Id="%s" Type="%s%s" Target="%s"/>' % (i, REL, t, target) for i, t, target in items)
    return '<Relationships xmlns="%s">%s</Relationships>' % (RELS_NS, body)


with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("_rels/.rels", rels_xml([("rId1", "officeDocument", "xl/workbook.bin")]))
    z.writestr("xl/workbook.bin", workbook)
    z.writestr("xl/_rels/workbook.bin.rels", rels_xml(rels))
    z.writestr("xl/sharedStrings.bin", strings)
    z.writestr("xl/styles.bin", styles)
    for i, data in enumerate(sheets.values(), 1):
        z.writestr("xl/worksheets/sheet%d.bin" % i, data)
