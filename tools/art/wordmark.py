#!/usr/bin/python3
"""Turns a word set in one of the page's fonts into a single SVG path.

The lockups must not depend on fonts being present where the SVG is drawn
(an <img> SVG cannot load web fonts), so the word mark is stored as outlines.
Usage: wordmark.py FONT.woff2 TEXT SIZE X BASELINE [TRACKING_EM]
Prints the path data and, on stderr, the width of the set word.
"""
import sys
from fontTools.ttLib import TTFont
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen


def word_path(font_file, text, size, x, baseline, tracking=0.0):
    font = TTFont(font_file)
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    scale = size / font["head"].unitsPerEm
    kern = {}
    # Manrope and Figtree keep kerning in GPOS only; plain advances plus a
    # little tracking look right at logo sizes.
    pen = SVGPathPen(glyphs)
    cursor = x
    for ch in text:
        name = cmap[ord(ch)]
        t = TransformPen(pen, (scale, 0, 0, -scale, cursor, baseline))
        glyphs[name].draw(t)
        cursor += hmtx[name][0] * scale + tracking * size
    width = cursor - x - tracking * size
    return pen.getCommands(), width


if __name__ == "__main__":
    font_file, text, size, x, baseline = sys.argv[1:6]
    tracking = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
    d, width = word_path(font_file, text, float(size), float(x), float(baseline), tracking)
    print(d)
    print(f"width {width:.1f}", file=sys.stderr)
