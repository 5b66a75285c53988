# sections.tcl --
#
#	Sections and operators: how a cross-section picks a block of a tensor, how two sections pair
#	up, and what each operator and operand does. Run it with the package on the path:
#	    TCLLIBPATH=build tclsh8.6 examples/sections.tcl
#	Look at the reduced shapes: an index held at one position disappears from the value.

source [file join [file dirname [info script]] helpers step.tcl]
package require Ostrel

step "a 3 x 4 matrix numbered 0 ... 11 in storage order (the last index fastest)" {
    ostrel::create A -size {3 4}
    A sequence
    A
}
step "one item per index: * is all of it, a number holds it, {lo hi} is an inclusive range" {
    list [A section {1 *}] [A section {* 2}] [A section {{0 1} {2 3}}] [A section {2 3}]
}
step "a 1 x 2 block reduces to a flat list of 2, a 1 x 1 block to a bare number" {
    list [A section {{1 1} {0 1}}] [A section {{1 1} {3 3}}]
}
step "an item out of range is refused: the message names the index position, not the value" {
    A section {1 9}
}
step "positions as lindex takes them: end is the last, end-1 the one before, 1+1 is 2" {
    list [A section {end *}] [A section {* end-1}] [A section {{1+1 end} {end-1 end}}]
}
step "a scalar operand: add 100 to column 0" {
    A section {* 0} += scalar 100
    A
}
step "an array operand is a nested list in the section's reduced shape" {
    A section {0 {1 3}} = array {-1 -2 -3}
    A
}
step "a row and a column pair element by element: their reduced shapes are both (3)" {
    ostrel::create col -size {3 1}
    col = tensor A section {2 {1 3}}
    list [col dimensions] [col]
}
step "a tensor may combine with itself: row 1 doubled by adding itself" {
    A section {1 *} += tensor A section {1 *}
    A section {1 *}
}
step "shapes that do not pair are refused and nothing changes" {
    A section {0 *} = tensor A section {* 0}
}
step "a division by zero is no error: those elements stay as they were" {
    A section {2 *} /= array {2 0 2 0}
    A section {2 *}
}
step "element-wise product: copy one tensor, then *= the other" {
    ostrel::create X -initial {1 2 3}
    ostrel::create Y -initial {4 5 6}
    ostrel::create XY -size 3
    XY = tensor X
    XY *= tensor Y
    XY
}
step "totalling: a contraction over one index sums that index away" {
    ostrel::create rowsums -size 3
    rowsums = contraction A {1}
    ostrel::create total -size {}
    total = contraction rowsums {0}
    list [rowsums] [total]
}
step "the values are stored with the target's conversion: 2.9 into an int is 2, -1 into a byte is 255" {
    ostrel::create I -type int -size 2
    ostrel::create B -type byte -size 2
    I = array {2.9 -2.9}
    B = array {-1 300}
    list [I] [B]
}
step "a product of two int tensors is computed in int and wraps, even into a double target" {
    ostrel::create N -type int -initial {{100000 0} {0 1}}
    ostrel::create D -size {2 2}
    D = multensor N N {1 0}
    D section {0 0}
}
step "an outer product is always computed in double" {
    ostrel::create n -type int -initial {100000 1}
    D = outer n n
    D section {0 0}
}
step "a comparison holds when it holds for every element of the section" {
    list [A section {2 *} >= scalar 5] [A section {2 *} > scalar 5] [A == tensor A]
}
step "listindices: where row 2 exceeds 9, as column numbers (component 1)" {
    A section {2 *} listindices {1} where > scalar 9
}
step "minmax of a section; of an empty section it gives 1.0 0.0" {
    ostrel::create E -size {0 3}
    list [A minmax] [E minmax] [E is_empty]
}
step "errors carry -errorcode {OSTREL class}, so scripts trap kinds of failure" {
    try {
        A section {5 0} = scalar 1
    } trap {OSTREL INDEX} {msg} {
        set msg "trapped: $msg"
    }
}
