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

# Tensors are commands: create one from a nested list, a size, or (later) a file.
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

if {![catch {ostrel::create M -size {2 2}}]} {
    # Operators and index notation, where this build has them.
    if {![catch {
        ostrel::create P -initial {{1 2} {3 4}}
        ostrel::create Q -initial {{5 6} {7 8}}
        ostrel::expr {M(i,k) = P(i,j) * Q(j,k)}
    }]} {
        show {ostrel::expr {M(i,k) = P(i,j) * Q(j,k)}}
        show {M}
    }
    if {![catch {M += scalar 1}]} {
        show {M += scalar 1}
        show {M}
        show {M > scalar 20}
        show {M listindices where > scalar 40}
    }
}
