# demo.tcl --
#
#	Exercises OstrelSum, the example extension in this folder that uses Ostrel's C interface.
#	Run it with both packages on the path, e.g. from a build folder:
#	    TCLLIBPATH="build build/examples/capi" tclsh8.6 examples/capi/demo.tcl

source [file join [file dirname [info script]] .. helpers step.tcl]
package require OstrelSum
puts "OstrelSum [package present OstrelSum] on Ostrel [package present Ostrel]"

step "a double vector is lent to C as it is, and summed there" {
    ostrel::create v -initial {1.5 2.5 3 4}
    ostrelsum::sum v
}
step "an int vector or a plain list is converted into a fresh array first" {
    ostrel::create w -type int -initial {10 20 30}
    list [ostrelsum::sum w] [ostrelsum::sum {0.25 0.25 0.5}]
}
step "only order-1 tensors lend an array: Ostrel's message and error code come back" {
    ostrel::create M -type byte -initial {{1 2} {3 4}}
    ostrelsum::sum M
}
step "total walks any record with the index odometer: every element of M" {
    ostrelsum::total M
}
step "a name that is not a tensor" {
    ostrelsum::total nosuch
}
step "ramp makes a tensor in C and hands its record to a new tensor command" {
    ostrelsum::ramp r 5
    list [r type] [r dimensions] [r]
}
step "the command owns the record: the name is taken now" {
    ostrelsum::ramp r 3
}
step "relu, registered by the extension, is an apply function of every tensor" {
    ostrel::create d -initial {-2 -0.5 0 0.5 2}
    d apply relu
    d
}
step "each finds the tensor again after every script: the script may change it" {
    set seen {}
    ostrelsum::each r x {
        lappend seen $x
        if {$x == 1} {r delete 0 {3 4}}
    }
    list $seen [r]
}
step "a script that deletes the tensor ends the loop with a message, not a crash" {
    ostrelsum::each r x {rename r {}}
}
