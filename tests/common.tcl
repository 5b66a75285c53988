# common.tcl --
#
#	Helpers shared by the tcltest files: each file sources this one after loading tcltest.

package require tcltest 2.2
namespace import ::tcltest::*
package require Ostrel

# The tensor command's usage message, read from the one constant the library makes it of: the
# C string pieces of kInstanceUsage, joined, the command's name standing at each %N.
set usageText [apply {{path} {
    set f [open $path]
    set source [read $f]
    close $f
    if {![regexp {kInstanceUsage\[\] =([^;]*);} $source -> body]} {
        error "no usage message in $path"
    }
    set text ""
    foreach {- piece} [regexp -all -inline {"((?:[^"\\]|\\.)*)"} $body] {
        append text [subst -nocommands -novariables $piece]
    }
    return $text
}} [file join [file dirname [file normalize [info script]]] .. generic ostrelCmdTable.hpp]]

# The element types in code order, as the library names them when "-type" lacks its word: the
# tests that walk every type read the set here.
catch {ostrel::create ::elementTypeProbe -size {1} -type} msg
set elementTypes [lmap line [lrange [split [string trim $msg] \n] 1 end] {string trim $line}]
if {[llength $elementTypes] == 0} {
    error "no element types in \"$msg\""
}
unset msg

# The usage message of the tensor command named w.
proc usage {w} {
    string map [list %N $w] $::usageText
}

# Runs a script that must fail; returns its message. When the script succeeds, or the tensor
# named by -tensor (A by default) is not what it was before, returns a note that says so, so
# every refusal is also checked to leave its target unchanged, and to have an error class. A
# tensor's value is compared with its element type and dimensions.
proc refused {script {tensor A}} {
    set before [list [$tensor type] [$tensor dimensions] [$tensor]]
    if {![catch {uplevel 1 $script} msg opts]} {
        return [list "no error" $msg]
    }
    if {[dict get $opts -errorcode] eq {OSTREL ERROR}} {
        return [list "no error class" $msg]
    }
    set after [list [$tensor type] [$tensor dimensions] [$tensor]]
    if {$after ne $before} {
        return [list "$tensor changed" $msg $after]
    }
    return $msg
}

# Deletes every tensor command in the global namespace.
proc cleanTensors {} {
    foreach cmd [info commands ::*] {
        if {[ostrel::exists $cmd]} {
            rename $cmd {}
        }
    }
}
