#!/usr/bin/env python3
"""Writes the player's toolbar and menu icons: one SVG per glyph and state.

Each glyph below is drawn once on a 16 x 16 grid in one colour; the states
differ only in that colour, chosen against the toolbars' dark grey bar
(#404040): normal light grey (7.9:1), hot light blue (6.9:1), disabled a
grey that stays visible but dimmer (2.0:1). Run it after changing a glyph:

    player/icons/make_icons.py
"""
import os

STATES = {
    "": "#e0e0e0",          # normal
    "-hot": "#a8d8ff",      # under the pointer
    "-disabled": "#6c6c6c",
}

# Glyphs as SVG elements; "C" stands for the state's colour.
GLYPHS = {
    # frame-view toolbar
    "open": '<path fill="C" d="M1 3h5l1.5 1.5H14V6H4.2L2.2 13H1z"/>'
            '<path fill="C" d="M4.8 7H15.5l-2.3 6.5H2.5z"/>',
    "print": '<path fill="C" d="M4 1h8v4H4z"/>'
             '<path fill="C" fill-rule="evenodd" d="M1 6h14v6h-2.5v-2.5h-9V12H1zM12 7.2h1.5v1.3H12z"/>'
             '<path fill="C" d="M4.5 10.5h7V15h-7z"/>',
    "save": '<path fill="C" fill-rule="evenodd" d="M1 1h11.5L15 3.5V15H1zM4 1.8v4h7v-4zM3.5 9v5h9V9z"/>'
            '<path fill="C" d="M8.5 2.5h1.5v2.5H8.5z"/>',
    "stretch": '<path fill="C" d="M1 1h5L4.3 2.7l2.5 2.5-1.6 1.6-2.5-2.5L1 6z"/>'
               '<path fill="C" d="M15 1v5l-1.7-1.7-2.5 2.5-1.6-1.6 2.5-2.5L10 1z"/>'
               '<path fill="C" d="M1 15v-5l1.7 1.7 2.5-2.5 1.6 1.6-2.5 2.5L6 15z"/>'
               '<path fill="C" d="M15 15h-5l1.7-1.7-2.5-2.5 1.6-1.6 2.5 2.5L15 10z"/>',
    "fit": '<path fill="C" fill-rule="evenodd" d="M1 2h14v12H1zM2.5 3.5v9h11v-9z"/>'
           '<path fill="C" d="M3.5 11.5l3-4 2 2.5 1.5-1.5 2.5 3z"/>'
           '<circle fill="C" cx="11" cy="5.8" r="1.2"/>',
    "zoom": '<path fill="C" fill-rule="evenodd" d="M6.5 1a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11zM6.5 2.8a3.7 3.7 0 1 0 0 7.4a3.7 3.7 0 1 0 0-7.4z"/>'
            '<path fill="C" d="M10.2 11.6l1.4-1.4 3.9 3.9-1.4 1.4z"/>',
    "watermark": '<path fill="C" fill-rule="evenodd" d="M8 1l6 2.2v4.3c0 3.6-2.5 6.3-6 7.5c-3.5-1.2-6-3.9-6-7.5V3.2zM4.6 7.6l-1.1 1.1 3.2 3.2 5.8-5.8-1.1-1.1-4.7 4.7z"/>',
    # player toolbar
    "play": '<path fill="C" d="M4 2l10 6-10 6z"/>',
    "fback": '<path fill="C" d="M8 3v10L1 8zM15 3v10L8 8z"/>',
    "fford": '<path fill="C" d="M1 3l7 5-7 5zM8 3l7 5-7 5z"/>',
    "pause": '<path fill="C" d="M3 2h3.5v12H3zM9.5 2H13v12H9.5z"/>',
    "stop": '<path fill="C" d="M3 3h10v10H3z"/>',
    "vol": '<path fill="C" d="M1 5.5h3L8 2v12L4 10.5H1z"/>'
           '<path fill="C" d="M10 5.2l1-1c2.1 2.1 2.1 5.5 0 7.6l-1-1c1.5-1.5 1.5-4.1 0-5.6z"/>'
           '<path fill="C" d="M12.1 3.1l1-1c3.2 3.2 3.2 8.6 0 11.8l-1-1c2.6-2.6 2.6-7.2 0-9.8z"/>',
    "prevtxt": '<path fill="C" d="M12 2h2.5v12H12z"/><path fill="C" d="M10.5 3v10L2 8z"/>',
    "nexttxt": '<path fill="C" d="M1.5 2H4v12H1.5z"/><path fill="C" d="M5.5 3L14 8l-8.5 5z"/>',
    # speed menu: faster and slower than normal, in whichever direction plays
    "faster": '<path fill="C" d="M8 1l6 6h-3.5L8 4.5 5.5 7H2zM8 7l6 6h-3.5L8 10.5 5.5 13H2z"/>',
    "slower": '<path fill="C" d="M8 9l6-6h-3.5L8 5.5 5.5 3H2zM8 15l6-6h-3.5L8 11.5 5.5 9H2z"/>',
}

# The main window's icon (large and small): a film frame with a play mark.
APP_ICON = """<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
<rect x="1" y="4" width="30" height="24" rx="3" fill="#263238"/>
<path fill="#90a4ae" d="M3 6h3v3H3zM3 11.5h3v3H3zM3 17h3v3H3zM3 22.5h3v3H3zM26 6h3v3h-3zM26 11.5h3v3h-3zM26 17h3v3h-3zM26 22.5h3v3h-3z"/>
<rect x="8" y="6" width="16" height="20" fill="#1e88e5"/>
<path fill="#ffffff" d="M13 10.5l8 5.5-8 5.5z"/>
</svg>
"""


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, body in GLYPHS.items():
        for suffix, colour in STATES.items():
            svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">'
                   + body.replace('"C"', '"%s"' % colour) + "</svg>\n")
            with open(os.path.join(here, name + suffix + ".svg"), "w") as f:
                f.write(svg)
    with open(os.path.join(here, "halvin.svg"), "w") as f:
        f.write(APP_ICON)


if __name__ == "__main__":
    main()
