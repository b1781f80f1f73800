"""Builds small font fixtures for the font list tests.

usage: make_fonts.py SPEC.json
SPEC is a list of {"out": path, "family": text, "typographic": text or null,
"mongolian": bool} for single fonts, or {"out": path, "collection": [paths]}
for a collection of fonts made earlier in the same list.
"""
import json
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


def main():
    for item in json.load(open(sys.argv[1])):
        if "collection" in item:
            ttc = TTCollection()
            ttc.fonts = [TTFont(p) for p in item["collection"]]
            ttc.save(item["out"])
        else:
            make_font(item["out"], item["family"], item.get("typographic"), item.get("mongolian", True))


main()
