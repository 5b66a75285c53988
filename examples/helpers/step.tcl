# step.tcl --
#
#	The one helper the examples share: a step says what it shows, prints its script and then
#	its result (or its error message and error code), so the output reads as a transcript.

# Runs script at global level after printing the line "-- what" and the script's lines, each
# after "% ". A non-empty result is printed; an error prints "error:" with the message and
# "errorcode:" with the code, and the example goes on.
proc step {what script} {
    puts "-- $what"
    set lines [split [string trim $script \n] \n]
    # Indentation common to every line is left out.
    set indent 1000
    foreach line $lines {
        if {[string trim $line] ne ""} {
            set indent [expr {min($indent, [string length $line] - [string length [string trimleft $line]])}]
        }
    }
    foreach line $lines {
        puts "% [string range $line $indent end]"
    }
    if {[catch {uplevel #0 $script} result opts]} {
        puts "error: $result"
        puts "errorcode: [dict get $opts -errorcode]"
    } elseif {$result ne ""} {
        puts $result
    }
}

# The folder an example writes its files into: its first argument, else a new folder in the
# system's temporary folder.
proc outputFolder {name} {
    global argv env
    if {[llength $argv] > 0} {
        set dir [lindex $argv 0]
    } else {
        set tmp [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
        set dir [file join $tmp ostrel-$name-[pid]]
    }
    file mkdir $dir
    return [file normalize $dir]
}
