# example.tcl --
#
#	Runs one example script in a fresh tclsh and compares what it prints with the expected
#	output, line by line:
#	    tclsh8.6 example.tcl script expected folder
#	The script gets the folder as its argument and writes its files there. In its output the
#	folder's path reads "<folder>", and lines beginning "timing:" (timings and other figures of
#	the machine) are left out of the comparison on both sides. Exits 1 on the first difference.

lassign $argv script expected folder
file delete -force $folder
file mkdir $folder

if {[catch {exec [info nameofexecutable] $script $folder 2>@1} output opts]} {
    puts "$script failed:\n$output"
    exit 1
}

proc comparable {text} {
    set lines {}
    foreach line [split [string trimright $text \n] \n] {
        if {![string match timing:* $line]} {
            lappend lines $line
        }
    }
    return $lines
}

set f [open $expected]
set want [comparable [read $f]]
close $f
set got [comparable [string map [list $folder <folder>] $output]]

for {set i 0} {$i < max([llength $want], [llength $got])} {incr i} {
    if {[lindex $want $i] ne [lindex $got $i]} {
        puts "$script: line [expr {$i + 1}] of the comparable output differs"
        puts "expected: [lindex $want $i]"
        puts "got:      [lindex $got $i]"
        puts "\nwhole output:\n$output"
        exit 1
    }
}
puts "$script: [llength $got] lines as expected"
