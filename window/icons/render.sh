#!/usr/bin/env bash
# Renders the icon's PNG sizes and the Windows .ico from quillmast.svg. Run by hand after
# changing the picture; the results are committed, so builds need none of these tools.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages librsvg2-bin python3

sizes=(16 32 48 64 128 256)
for size in "${sizes[@]}"; do
    rsvg-convert --width "$size" --height "$size" "$here/quillmast.svg" \
        --output "$here/quillmast-$size.png"
done

# An .ico is a directory of images; since Windows Vista each image may be a whole PNG file.
/usr/bin/python3 - "$here/quillmast.ico" "${sizes[@]/#/$here/quillmast-}" <<'PY'
import struct
import sys

out, pngs = sys.argv[1], [p + ".png" for p in sys.argv[2:]]
images = [open(p, "rb").read() for p in pngs]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for data in images:
    width, height = struct.unpack(">II", data[16:24])
    # A size of 256 is written as 0: the field is one byte.
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open(out, "wb") as f:
    f.write(header + entries + b"".join(images))
PY
