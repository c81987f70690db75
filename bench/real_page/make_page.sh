#!/bin/bash
# Renders the benchmark's real page: a US-letter page of a colour-management
# manual at 600 dpi (5,100 x 6,600 RGB), with a photograph, a landscape, a
# colour chart and two columns of text, as a binary PPM.
#   make_page.sh OUT.ppm [PHOTO.jpg]
# The photograph is any baseline or progressive JPEG; without one a second
# synthetic picture takes its place. Needs Ghostscript (gs) and python3.
set -euo pipefail
out=$1
photo=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/synth_photo.py" 480 320 "$work/land.raw"
if [ -n "$photo" ] && [ -f "$photo" ]; then
  cp "$photo" "$work/photo.jpg"
  have_photo=true
  # The JPEG's size from its first frame header.
  read -r pw ph < <(python3 -c '
import sys
d = open(sys.argv[1], "rb").read()
i = 2
while i < len(d):
    m, n = d[i + 1], int.from_bytes(d[i + 2:i + 4], "big")
    if m in (0xC0, 0xC1, 0xC2):
        print(int.from_bytes(d[i + 7:i + 9], "big"), int.from_bytes(d[i + 5:i + 7], "big"))
        break
    i += 2 + n
' "$photo")
else
  python3 "$here/synth_photo.py" 360 240 "$work/photo.raw"
  have_photo=false
  pw=360 ph=240
fi
cd "$work"
gs -q -dNOPAUSE -dBATCH -dNOSAFER -sDEVICE=ppmraw -r600 -g5100x6600 \
   -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -dInterpolateControl=1 \
   -sOutputFile="$out" -dHAVEPHOTO=$have_photo -dPW=$pw -dPH=$ph "$here/page.ps"
