#!/bin/sh
# make_netpbm.sh --
#
#	The Netpbm part of make_fixtures.py: rewrites the raw seed images of folder $1 with Debian's
#	Netpbm tools into folder $2, plain and raw, at maxval 1, 2, 15, 255, 256, 4095 and 65535,
#	odd widths and PAM, and puts next to each image what `pamtable` prints for it (its samples
#	as stored). $2/expected.txt gets one line per image: its name, then what `pamfile -machine`
#	prints for it (format, plain or raw, width, height, depth, maxval, tuple type).

set -eu
seeds=$1
out=$2

# image name, then the command that writes it to standard output
make() {
    name=$1
    shift
    "$@" > "$out/$name"
    pamtable "$out/$name" > "$out/$name.table"
    echo "$name $(pamfile -machine "$out/$name" | sed 's/^[^:]*: //')" >> "$out/expected.txt"
}

: > "$out/expected.txt"

# Bitmaps: 16 pixels wide (whole bytes) and 13 (a part byte per row), raw and plain.
make bits16-raw.pbm pnmtopnm "$seeds/bits.pbm"
make bits16-plain.pbm pnmtopnm -plain "$seeds/bits.pbm"
pamcut -width 13 "$seeds/bits.pbm" > "$seeds/bits13.pbm"
make bits13-raw.pbm pnmtopnm "$seeds/bits13.pbm"
make bits13-plain.pbm pnmtopnm -plain "$seeds/bits13.pbm"

# Graymaps, 15 wide, at every maxval of interest.
make gray-255-raw.pgm pnmtopnm "$seeds/gray8.pgm"
make gray-255-plain.pgm pnmtopnm -plain "$seeds/gray8.pgm"
for m in 1 2 15 256 4095; do
    make gray-$m-raw.pgm pamdepth $m "$seeds/gray8.pgm"
    make gray-$m-plain.pgm pamdepth -plain $m "$seeds/gray8.pgm"
done
# 65535: two-byte samples of every byte value, high and low.
make gray-65535-raw.pgm pnmtopnm "$seeds/gray16.pgm"
make gray-65535-plain.pgm pnmtopnm -plain "$seeds/gray16.pgm"

# Pixmaps, 11 and 5 wide.
make color-255-raw.ppm pnmtopnm "$seeds/color8.ppm"
make color-255-plain.ppm pnmtopnm -plain "$seeds/color8.ppm"
make color-15-raw.ppm pamdepth 15 "$seeds/color8.ppm"
make color-4095-raw.ppm pamdepth 4095 "$seeds/color8.ppm"
make color-4095-plain.ppm pamdepth -plain 4095 "$seeds/color8.ppm"
make color-65535-raw.ppm pnmtopnm "$seeds/color16.ppm"
make color-65535-plain.ppm pnmtopnm -plain "$seeds/color16.ppm"

# PAM: black and white, grayscale at 8 and 16 bits, gray with alpha, RGB, RGB with alpha.
make bits13.pam sh -c "pamtopam < '$seeds/bits13.pbm'"
make gray-255.pam sh -c "pamtopam < '$seeds/gray8.pgm'"
make gray-65535.pam sh -c "pamtopam < '$seeds/gray16.pgm'"
make gray-4095.pam sh -c "pamdepth 4095 '$seeds/gray8.pgm' | pamtopam"
pamcut -width 11 -height 8 "$seeds/gray8.pgm" > "$seeds/gray8-11x8.pgm"
make gray-alpha-255.pam pamstack -tupletype GRAYSCALE_ALPHA "$seeds/gray8-11x8.pgm" \
    "$seeds/alpha8.pgm"
make rgb-255.pam sh -c "pamtopam < '$seeds/color8.ppm'"
make rgb-alpha-255.pam pamstack -tupletype RGB_ALPHA "$seeds/color8.ppm" "$seeds/alpha8.pgm"

# Files written by hand, kept as they are.
for f in "$seeds"/hand-*; do
    make "$(basename "$f")" cat "$f"
done
