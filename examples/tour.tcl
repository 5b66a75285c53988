# tour.tcl --
#
#	A short tour of Ostrel: run it with `make demo`. Each step says what it shows, prints its
#	script after "% " and then the result.

source [file join [file dirname [info script]] helpers step.tcl]
package require Ostrel
puts "Ostrel [package present Ostrel]"

step "a tensor is a command: make one from a nested list" {
    ostrel::create A -type int -initial {{1 2 3} {4 5 6}}
}
step "its extents, element type and order" {
    list [A dimensions] [A type] [A order]
}
step "with no further words it gives its value as a nested list, first index outermost" {
    A
}
step "a section has one item per index: a number fixes it, so a row is a flat list" {
    A section {1 *}
}
step "fixing every index gives one element, a bare number" {
    A section {1 2}
}
step "{low high} is an inclusive range: columns 1 and 2 of every row" {
    A section {* {1 2}}
}
step "-size makes a zero-filled tensor of any type and up to 16 indices" {
    ostrel::create Z -type byte -size {2 2 2}
    Z
}
step "an empty size is an order-0 tensor, a scalar" {
    ostrel::create s -size {}
    s
}
step "values are converted to the element type: a byte keeps the low 8 bits" {
    ostrel::create b -type byte -initial {255 256 -1}
    b
}
step "an unsigned element holds 0 to 2^32-1: -1 wraps to the largest" {
    ostrel::create u -type unsigned -initial {-1 4294967295}
    u
}
step "ostrel::exists tells tensors from other commands" {
    list [ostrel::exists A] [ostrel::exists puts]
}
step "deleting the command deletes the tensor" {
    rename A {}
    ostrel::exists A
}

step "an operator combines a section with an operand: here a matrix product" {
    ostrel::create P -initial {{1 2} {3 4}}
    ostrel::create Q -initial {{5 6} {7 8}}
    ostrel::create M -size {2 2}
    M = multensor P Q {1 0}
    M
}
step "a scalar added to one row only" {
    M section {0 *} += scalar 100
    M
}
step "a row set from a column of another tensor: sections pair by their reduced shape" {
    M section {1 *} = tensor P section {* 0}
    M
}
step "a contraction of both indices of P is its trace" {
    ostrel::create t -size {}
    t = contraction P {0 1}
    t
}
step "the outer product of two vectors" {
    ostrel::create O -size {2 2}
    ostrel::create x -initial {1 2}
    ostrel::create w -initial {3 4}
    O = outer x w
    O
}

step "a comparison answers 1 when it holds for every element" {
    P > scalar 0
}
step "listindices gives the positions where it holds" {
    P listindices {0 1} where >= scalar 2
}
step "minmax -indices gives the positions of the smallest and the largest element" {
    P minmax -indices
}
step "a boolean operand is a mask of 1 where the comparison holds, 0 elsewhere" {
    ostrel::create mask -type byte -size {2 2}
    mask = boolean P > scalar 2
    mask
}

step "element maps change a section in place: the square root of the first row" {
    ostrel::create E -initial {{1 4 9} {16 25 36}}
    E section {0 *} apply sqrt
    E
}
step "saturate clamps every element into 2 ... 20" {
    E saturate 2 20
    E
}
step "substitute looks each element of column 0 up in a table" {
    E section {* 0} substitute {10 20 30}
    E
}
step "sequence numbers a section's elements 0, 1, 2, ..." {
    E section {1 *} sequence
    E
}

step "permuteindices {1 0} transposes" {
    ostrel::create R -type int -initial {{1 2 3} {4 5 6}}
    R permuteindices {1 0}
    R
}
step "flipindices {0} reverses the rows" {
    R flipindices {0}
    R
}
step "reshape reads the same elements, in storage order, in a new shape" {
    R reshape {2 3}
    R
}
step "insert adds a zero column after the last one" {
    R insert 1 col after end
    R
}
step "delete removes row 0" {
    R delete row {0}
    R
}

close [file tempfile file tour-row.t]
step "a section written as an ASCII tensor file (binary, npy, pgm and ppm too)" {
    E section {1 *} write $file ascii
}
step "and read back as a new tensor: a held index is kept as an extent of 1" {
    ostrel::create F -initfile $file
    list [F dimensions] [F]
}
file delete $file

step "ostrel::expr: index notation with the summation convention (j is summed; i repeated in P is a trace)" {
    ostrel::expr {M(i,k) = P(i,j) * Q(j,k); t() = P(i,i)}
    list [M] [t]
}
step "a transpose and an element-wise combination in one statement" {
    ostrel::expr {M(i,j) = P(j,i) - 0.5 * Q(i,j)}
    M
}
