# tour.tcl --
#
#	A short tour of Ostrel: run it with `make demo`.

package require Ostrel
puts "Ostrel [package present Ostrel]"

proc show {script} {
    puts "% $script"
    set result [uplevel #0 $script]
    if {$result ne ""} {
        puts $result
    }
}

# Tensors are commands: create one from a nested list, a size, or a file.
show {ostrel::create A -type int -initial {{1 2 3} {4 5 6}}}
show {A dimensions}
show {A type}
show {A order}
show {A}

# Sections: one item per index, "*" for all of it, a number, or {low high}.
show {A section {1 *}}
show {A section {1 2}}
show {A section {* {1 2}}}

# Zero-filled tensors of any type and order up to 16; an empty size is a scalar.
show {ostrel::create Z -type byte -size {2 2 2}}
show {Z}
show {ostrel::create s -size {}}
show {s}

# Values are converted to the element type: integer types truncate and wrap.
show {ostrel::create b -type byte -initial {255 256 -1}}
show {b}
show {ostrel::create u -type unsigned -initial {-1 4294967295}}
show {u}

show {ostrel::exists A}
show {ostrel::exists puts}
show {rename A {}}
show {ostrel::exists A}

# Operators combine a section with an operand: a scalar, a list, a section of a tensor, a
# contraction, a product, an outer product or a boolean mask.
show {ostrel::create P -initial {{1 2} {3 4}}}
show {ostrel::create Q -initial {{5 6} {7 8}}}
show {ostrel::create M -size {2 2}}
show {M = multensor P Q {1 0}}
show {M}
show {M section {0 *} += scalar 100}
show {M}
show {M section {1 *} = tensor P section {* 0}}
show {M}
show {ostrel::create t -size {}}
show {t = contraction P {0 1}}
show {t}
show {ostrel::create O -size {2 2}}
show {ostrel::create x -initial {1 2}}
show {ostrel::create w -initial {3 4}}
show {O = outer x w}
show {O}

# Comparisons answer for every element; listindices finds the positions.
show {P > scalar 0}
show {P listindices {0 1} where >= scalar 2}
show {P minmax -indices}
show {ostrel::create mask -type byte -size {2 2}}
show {mask = boolean P > scalar 2}
show {mask}

# Element maps change a section in place: a named function, clamping, a table, a count.
show {ostrel::create E -initial {{1 4 9} {16 25 36}}}
show {E section {0 *} apply sqrt}
show {E saturate 2 20}
show {E}
show {E section {* 0} substitute {10 20 30}}
show {E}
show {E section {1 *} sequence}
show {E}

# Rearranging: transpose, reverse, reshape, add and remove slices.
show {ostrel::create R -type int -initial {{1 2 3} {4 5 6}}}
show {R permuteindices {1 0}; R}
show {R flipindices {0}; R}
show {R reshape {2 3}; R}
show {R insert 1 col after end; R}
show {R delete row {0}; R}

# Files: a section written as a tensor file (binary, ascii, npy; pgm and ppm for byte images)
# and read back as a new tensor.
close [file tempfile file tour-row.t]
show "E section {1 *} write [list $file] ascii"
show "ostrel::create F -initfile [list $file]"
show {F dimensions}
show {F}
file delete $file

# Index notation with the summation convention.
show {ostrel::expr {M(i,k) = P(i,j) * Q(j,k); t() = P(i,i)}}
show {M}
show {t}
show {ostrel::expr {M(i,j) = P(j,i) - 0.5 * Q(i,j)}}
show {M}
