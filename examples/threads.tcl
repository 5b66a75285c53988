# threads.tcl --
#
#	Using every core: large products (multensor and outer operands, the products of
#	ostrel::expr) are shared among worker threads, and the result is the same, bit for bit, at
#	every thread count. ostrel::threads reads or sets the count for the whole process; the
#	environment variable OSTREL_NUM_THREADS sets it before the first product. Run it with the
#	package on the path:
#	    TCLLIBPATH=build tclsh8.6 examples/threads.tcl
#	Lines beginning "timing:" depend on the machine and its load: they are for information only.

source [file join [file dirname [info script]] helpers step.tcl]
package require Ostrel

set cores [ostrel::threads]
puts "timing: ostrel::threads starts at $cores on this machine (its processors, or OSTREL_NUM_THREADS)"

# Runs script once and prints how long it took, as a timing line.
proc timed {label script} {
    set us [lindex [time {uplevel #0 $script} 1] 0]
    puts [format "timing: %-44s %8.1f ms" $label [expr {$us / 1000.0}]]
}

step "two 500 x 500 matrices of values that are not round" {
    ostrel::create A -size {500 500}
    ostrel::create B -size {500 500}
    A sequence
    A apply sin
    B sequence
    B apply cos
    ostrel::create C1 -size {500 500}
    ostrel::create C2 -size {500 500}
}
step "one thread: all the work stays on the calling thread" {
    ostrel::threads 1
}
timed "multensor on 1 thread" {C1 = multensor A B {1 0}}
step "every core" {
    expr {[ostrel::threads $cores] == $cores}
}
timed "multensor on $cores threads" {C2 = multensor A B {1 0}}
step "the two results are equal element for element: each sum adds its terms in the same order" {
    C1 == tensor C2
}

step "ostrel::expr products are shared the same way" {
    ostrel::create E1 -size {500 500}
    ostrel::create E2 -size {500 500}
}
ostrel::threads 1
timed "ostrel::expr product on 1 thread" {ostrel::expr {E1(i,k) = A(i,j) * B(j,k)}}
ostrel::threads $cores
timed "ostrel::expr product on $cores threads" {ostrel::expr {E2(i,k) = A(i,j) * B(j,k)}}
step "the same bits again, and the same as multensor's" {
    list [E1 == tensor E2] [E1 == tensor C1]
}
step "the count must be a positive integer" {
    ostrel::threads 0
}
