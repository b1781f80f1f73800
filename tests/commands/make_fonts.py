"""Builds small font fixtures for the font list tests.

usage: make_fonts.py SPEC.json
SPEC is a list of {"out": path, "family": text, "typographic": text or null,
"mongolian": bool} for single fonts, or {"out": path, "collection": [paths]}
for a collection of fonts made earlier in the same list.
A single font may carry "cmap": {"records": N, "groups": G, "layout": L} to
have its character map replaced by a costly one (see costly_cmap).
"""
import json
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.ttCollection import TTCollection


def make_font(out, family, typographic, mongolian):
    chars = {0x41: "A", 0x0416: "zhe"}
    if mongolian:
        chars.update({0x04E8: "obar", 0x04AE: "ustraight"})
    order = [".notdef"] + sorted(set(chars.values()))
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(chars)
    empty = TTGlyphPen(None).glyph()
    fb.setupGlyf({g: empty for g in order})
    fb.setupHorizontalMetrics({g: (500, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    names = {"familyName": family, "styleName": "Regular"}
    if typographic is not None:
        names["typographicFamily"] = typographic
    fb.setupNameTable(names, mac=False)
    fb.setupOS2()
    fb.setupPost()
    fb.save(out)


def format12(groups):
    """A format-12 subtable of (start, end, glyph) groups."""
    body = b"".join(struct.pack(">III", *g) for g in groups)
    return struct.pack(">HHIII", 12, 0, 16 + len(body), 0, len(groups)) + body


def costly_cmap(records, groups, layout):
    """A character map that costs much to read and little to store.

    "shared": all `records` (3, 10) records but the last name one subtable of
    `groups` groups that map nothing below U+10000; the last names a small
    subtable that maps U+04E8 and U+04AE, so the face writes Mongolian.
    "overlapping": the records name `records` distinct subtables that overlap
    in one array of `groups` groups (every other group's glyph field opens
    the next subtable's header); none maps U+04E8, the first records' scans
    alone walk many times the table's size, and the last record again names
    a small subtable that maps both letters.
    """
    head = 4 + 8 * records
    small = format12([(0x04AE, 0x04AE, 1), (0x04E8, 0x04E8, 2)])
    if layout == "shared":
        big = format12([(0x10000 + 2 * i, 0x10000 + 2 * i, 3) for i in range(groups)])
        offsets = [head] * (records - 1) + [head + len(big)]
        return struct.pack(">HH", 0, records) + b"".join(
            struct.pack(">HHI", 3, 10, o) for o in offsets) + big + small
    # Subtable k starts at group 2k's glyph field: that field holds format 12,
    # the next group's start, end and glyph its length, language and count.
    array = []
    for i in range(groups):
        if i % 2 == 0:
            array.append((0x20000, 0x20000, 12 << 16))
        else:
            array.append((0x20000, 0x20000, groups - i - 1))
    big = format12(array)
    count = min(records, groups // 2)
    head = 4 + 8 * count
    offsets = [head + 16 + 24 * k + 8 for k in range(count - 1)] + [head + len(big)]
    return struct.pack(">HH", 0, len(offsets)) + b"".join(
        struct.pack(">HHI", 3, 10, o) for o in offsets) + big + small


def replace_cmap(path, cmap):
    """Appends `cmap` to the font file and points the directory at it."""
    data = bytearray(open(path, "rb").read())
    count = struct.unpack(">H", data[4:6])[0]
    data += b"\0" * (-len(data) % 4)
    for i in range(count):
        at = 12 + 16 * i
        if data[at:at + 4] == b"cmap":
            struct.pack_into(">II", data, at + 8, len(data), len(cmap))
    open(path, "wb").write(bytes(data) + cmap)


def main():
    for item in json.load(open(sys.argv[1])):
        if "collection" in item:
            ttc = TTCollection()
            ttc.fonts = [TTFont(p) for p in item["collection"]]
            ttc.save(item["out"])
        else:
            make_font(item["out"], item["family"], item.get("typographic"), item.get("mongolian", True))
            if "cmap" in item:
                c = item["cmap"]
                replace_cmap(item["out"], costly_cmap(c["records"], c["groups"], c["layout"]))


main()
