#!/usr/bin/python3
"""Reduces the drawn logo to the hicolor icon sizes.

    make_icons.py LOGO.png OUT_DIR ICON_NAME SIZE...

Writes OUT_DIR/NxN/ICON_NAME.png for each SIZE (Lanczos, RGBA kept). Needs Pillow (python3-pil).
"""
import os
import sys

from PIL import Image


def main():
    logo, out_dir, name = sys.argv[1:4]
    source = Image.open(logo).convert('RGBA')
    for size in (int(s) for s in sys.argv[4:]):
        folder = os.path.join(out_dir, f'{size}x{size}')
        os.makedirs(folder, exist_ok=True)
        icon = source if source.size == (size, size) else source.resize((size, size), Image.LANCZOS)
        icon.save(os.path.join(folder, name + '.png'), optimize=True)


if __name__ == '__main__':
    main()
