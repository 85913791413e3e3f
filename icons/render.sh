#!/usr/bin/env bash
# Renders the window icons from icon.svg: three PNGs and icon.ico (PNG entries). Run after
# editing the SVG; the results are committed so the build needs no renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 32 128 256; do
    rsvg-convert -w "$size" -h "$size" icon.svg -o "${size}x${size}.png"
done
python3 - <<'PY'
import struct
sizes = [32, 128, 256]
images = [open(f"{s}x{s}.png", "rb").read() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    dim = 0 if size >= 256 else size
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("icon.ico", "wb").write(header + entries + b"".join(images))
PY
