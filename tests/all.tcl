# all.tcl --
#
#	Runs the tcltest files of this folder (or those chosen with -file); exits 1 when any test
#	fails or a file cannot run.

package require tcltest 2.2
namespace import ::tcltest::*
configure -testdir [file dirname [file normalize [info script]]] {*}$argv
exit [runAllTests]
