#!/bin/sh
# netpbm-fixtures.sh --
#
#	Makes the image files of tests/netpbm/ with Debian's Netpbm tools, and their samples as
#	pamtable prints them (tests/netpbm/samples.txt, one line per raw file: name, maxval, shape,
#	samples; the plain twin of a raw file, its name with "p" before the extension, holds the
#	same samples). The tests read the files kept in the tree; this script is only run to remake them.
#	The sources hold every byte value: a 16 x 16 graymap of 0 .. 255, a pixmap of (i, 255 - i,
#	7i mod 256), and a 13 x 5 bitmap (odd width).
set -e
out=${1:-tests/netpbm}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
open(d + '/g.pgm', 'wb').write(b'P5\n16 16\n255\n' + bytes(range(256)))
px = bytearray()
for i in range(256):
    px += bytes([i, 255 - i, (i * 7) % 256])
open(d + '/c.ppm', 'wb').write(b'P6\n16 16\n255\n' + bytes(px))
g = bytes(((x * 37 + y * 91) % 256) for y in range(5) for x in range(13))
open(d + '/b.pgm', 'wb').write(b'P5\n13 5\n255\n' + g)
PY
for m in 1 2 15 255 256 4095 65535; do
    pamdepth $m "$tmp/g.pgm" > "$out/g$m.pgm"
    pnmtoplainpnm "$out/g$m.pgm" > "$out/g${m}p.pgm"
    pamdepth $m "$tmp/c.ppm" > "$out/c$m.ppm"
    pnmtoplainpnm "$out/c$m.ppm" > "$out/c${m}p.ppm"
done
pamthreshold -simple "$tmp/b.pgm" 2>/dev/null | pamtopnm > "$out/b.pbm"
pnmtoplainpnm "$out/b.pbm" > "$out/bp.pbm"
pamtopam < "$out/g255.pgm" > "$out/g255.pam"
pamtopam < "$out/c65535.ppm" > "$out/c65535.pam"
pamstack -tupletype=RGB_ALPHA "$out/c255.ppm" "$out/g255.pgm" > "$out/rgba255.pam"
pamstack -tupletype=GRAYSCALE_ALPHA "$out/g4095.pgm" "$out/g4095.pgm" > "$out/ga4095.pam"
: > "$out/samples.txt"
for f in $(cd "$out" && ls *.pbm *.pgm *.ppm *.pam | grep -v 'p[.]p[bgp]m$' | sort); do
    set -- $(pamfile -machine "$out/$f")
    # name type plain width height depth maxval tupletype
    w=$4 h=$5 depth=$6 maxval=$7
    shape="$h $w"
    [ "$depth" = 1 ] || shape="$shape $depth"
    samples=$(pamtable "$out/$f" | tr '|' ' ' | tr -s ' \n' '  ')
    echo "$f $maxval {$shape} {$samples}" >> "$out/samples.txt"
done
