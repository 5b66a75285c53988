# image.tcl --
#
#	Image processing on a Netpbm image that the example makes itself: it writes a grey image as
#	a plain PGM file, reads it into a byte tensor, takes statistics and its histogram, thresholds
#	it, masks it, and writes the results as images any viewer opens. Run it with the package on
#	the path, giving the folder for the images (a new temporary folder when none is given):
#	    TCLLIBPATH=build tclsh8.6 examples/image.tcl ?folder?
#	Look at the pixel counts, then open threshold.pgm and highlight.ppm in the folder.

source [file join [file dirname [info script]] helpers step.tcl]
package require Ostrel
set dir [outputFolder image]
puts "the images go to $dir"

# A 48 x 64 grey image: a horizontal ramp, a bright disk of radius 10 centred on row 20,
# column 40, and a dark 8 x 8 square at rows 30 to 37, columns 8 to 15. PGM's plain form (P2)
# is text: the magic word, width and height, the largest value, then the pixels row by row.
set source [file join $dir source.pgm]
set f [open $source w]
puts $f "P2\n64 48\n255"
for {set y 0} {$y < 48} {incr y} {
    set row {}
    for {set x 0} {$x < 64} {incr x} {
        if {($y - 20) ** 2 + ($x - 40) ** 2 <= 100} {
            lappend row 230
        } elseif {$y >= 30 && $y < 38 && $x >= 8 && $x < 16} {
            lappend row 0
        } else {
            lappend row [expr {40 + $x}]
        }
    }
    puts $f $row
}
close $f

step "reading the PGM file gives a byte tensor of height x width" {
    ostrel::create img -initfile [file join $dir source.pgm]
    list [img type] [img dimensions]
}
step "the darkest and the brightest pixel, and where they are (row, column)" {
    list [img minmax] [img minmax -indices]
}
step "the mean grey level: sum each row (a contraction over the columns), then the rows" {
    ostrel::create grey -size {48 64}
    grey = tensor img
    ostrel::create rows -size 48
    rows = contraction grey {1}
    ostrel::create sum -size {}
    sum = contraction rows {0}
    format %.3f [expr {[sum] / (48 * 64)}]
}
step "threshold: a mask of 1 where a pixel is brighter than 128, else 0" {
    ostrel::create mask -type byte -size {48 64}
    mask = boolean img > scalar 128
    mask section {20 {28 34}}
}
step "the number of bright pixels, from the positions listindices finds" {
    llength [img listindices {0 1} where > scalar 128]
}
step "count gives the same number in one pass, without the list of positions" {
    list [img count where > scalar 128] [img count where <= scalar 128] [img count]
}
step "the histogram: the number of pixels of each grey level 0 to 255, in one pass" {
    set h [img histogram]
    list [llength $h] [lindex $h 0] [lindex $h 230] [tcl::mathop::+ {*}$h]
}
step "from the histogram: the darkest, the median and the brightest level in use" {
    set used [lsearch -all -not $h 0]
    set seen 0
    for {set median 0} {($seen + [lindex $h $median]) * 2 < 48 * 64} {incr median} {
        incr seen [lindex $h $median]
    }
    list [lindex $used 0] $median [lindex $used end] levels [llength $used]
}
step "the bright region spans these rows and columns" {
    set rows [lsort -integer -unique [img listindices {0} where > scalar 128]]
    set cols [lsort -integer -unique [img listindices {1} where > scalar 128]]
    list rows [lindex $rows 0]-[lindex $rows end] columns [lindex $cols 0]-[lindex $cols end]
}
step "the threshold as an image: the mask times 255, written as a raw PGM" {
    ostrel::create th -type byte -size {48 64}
    th = tensor mask
    th *= scalar 255
    th write [file join $dir threshold.pgm] pgm
    file size [file join $dir threshold.pgm]
}
step "masking: the image times the mask keeps the disk and blacks out the rest" {
    ostrel::create disk -type byte -size {48 64}
    disk = tensor img
    disk *= tensor mask
    list [disk minmax] [disk section {20 {28 32}}]
}
step "highlight: a colour image, grey where dark and pure red where bright" {
    ostrel::create rgb -type byte -size {48 64 3}
    ostrel::create dark -type byte -size {48 64}
    dark = boolean img <= scalar 128
    foreach c {0 1 2} {
        rgb section [list * * $c] = tensor img
        rgb section [list * * $c] *= tensor dark
    }
    rgb section {* * 0} += tensor th
    rgb write [file join $dir highlight.ppm] ppm
    list [rgb section {20 40 *}] [rgb section {0 0 *}]
}
step "byte arithmetic wraps (it is done in double and stored modulo 256): 230 + 255 is 229" {
    ostrel::create px -type byte -initial {230}
    px += scalar 255
    px
}
step "reading an image written by Ostrel gives the same tensor back" {
    ostrel::create again -initfile [file join $dir highlight.ppm]
    list [again dimensions] [again == tensor rgb]
}
puts "open [file join $dir threshold.pgm] and [file join $dir highlight.ppm] in an image viewer"
