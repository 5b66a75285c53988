# md2man.tcl: turns the Markdown reference doc/ostrel.md into the manual page doc/ostrel.n.
#
#   tclsh8.6 tools/md2man.tcl doc/ostrel.md doc/ostrel.n            writes the page
#   tclsh8.6 tools/md2man.tcl -check doc/ostrel.md doc/ostrel.n out  writes out, fails unless it
#                                                                    equals the committed page
#   tclsh8.6 tools/md2man.tcl -groff doc/ostrel.n                    fails on any groff warning
#   tclsh8.6 tools/md2man.tcl -examples doc/ostrel.md dir            runs the "% " transcripts
#                                                                    in dir, fails on a difference
#
# Only the Markdown the reference uses is understood:
#   <!-- man: name section version source "title" -->  the .TH line (first line of the file)
#   <!-- ... -->                other comments are dropped
#   # Title                     dropped (the .TH line names the page)
#   ## Heading                  .SH, upper-cased
#   ### Heading                 .SS
#   #### Heading                a bold paragraph
#   paragraphs, "- " and "1. " list items (continuation lines indented), ``` code blocks,
#   | tables | with a |---| rule after the header row, `code`, *emphasis* and **bold**.
# Tables that fit the page are set as aligned preformatted text; wider ones become tagged
# paragraphs, the first cell the tag.

namespace eval md2man {
    variable width 78    ;# widest table, in characters, set as preformatted text
}

# Escapes text for troff: backslashes, hyphens (so that options stay minus signs) and every
# character outside ASCII as a \[uXXXX] glyph.
proc md2man::Escape {text} {
    set text [string map {\\ \\e - \\-} $text]
    set out ""
    foreach ch [split $text ""] {
        scan $ch %c code
        if {$code > 126} {
            append out [format {\[u%04X]} $code]
        } else {
            append out $ch
        }
    }
    return $out
}

# Inline markup: `code` is bold, **bold** is bold, *emphasis* is italic.
proc md2man::Inline {text} {
    set out ""
    while {[regexp -indices {`([^`]*)`|\*\*([^*]+)\*\*|\*([^*]+)\*} $text all code bold emph]} {
        lassign $all from to
        append out [Escape [string range $text 0 [expr {$from - 1}]]]
        if {[lindex $code 0] >= 0} {
            append out {\fB} [Escape [string range $text {*}$code]] {\fR}
        } elseif {[lindex $bold 0] >= 0} {
            append out {\fB} [Escape [string range $text {*}$bold]] {\fR}
        } else {
            append out {\fI} [Escape [string range $text {*}$emph]] {\fR}
        }
        set text [string range $text [expr {$to + 1}] end]
    }
    append out [Escape $text]
    return $out
}

# Markup with the look of the text only, for measuring table cells.
proc md2man::Plain {text} {
    regsub -all {`([^`]*)`} $text {\1} text
    regsub -all {\*\*([^*]+)\*\*} $text {\1} text
    regsub -all {\*([^*]+)\*} $text {\1} text
    return $text
}

# A line of running text: troff takes a leading dot or quote as a request.
proc md2man::TextLine {line} {
    if {[string match {[.']*} $line]} {
        return "\\&$line"
    }
    return $line
}

# A quoted macro argument.
proc md2man::Arg {text} {
    return "\"[string map {\" \\(dq} $text]\""
}

proc md2man::Cells {row} {
    set row [string trim $row]
    set row [string range $row 1 end-1]
    set cells {}
    # A \| inside a cell is a literal bar.
    foreach cell [split [string map {\\| \x01} $row] |] {
        lappend cells [string map {\x01 |} [string trim $cell]]
    }
    return $cells
}

proc md2man::Table {rows} {
    variable width
    set head [Cells [lindex $rows 0]]
    set body {}
    foreach row [lrange $rows 2 end] {
        lappend body [Cells $row]
    }
    set sizes {}
    foreach cell $head {
        lappend sizes [string length [Plain $cell]]
    }
    foreach cells $body {
        set i 0
        foreach cell $cells {
            set n [string length [Plain $cell]]
            if {$n > [lindex $sizes $i]} {
                lset sizes $i $n
            }
            incr i
        }
    }
    set total [expr {4 + 2 * ([llength $sizes] - 1)}]
    foreach n $sizes {
        incr total $n
    }
    set out {}
    if {$total <= $width} {
        lappend out .PP {.RS 4} .nf
        foreach cells [list $head {} {*}$body] {
            if {$cells eq {}} {
                set line ""
                foreach n $sizes {
                    append line [string repeat - $n] "  "
                }
                lappend out [TextLine [Escape [string trimright $line]]]
                continue
            }
            set line ""
            set i 0
            foreach cell $cells {
                set pad [expr {[lindex $sizes $i] - [string length [Plain $cell]]}]
                if {$i < [llength $cells] - 1} {
                    append line [Inline $cell] [string repeat " " [expr {$pad + 2}]]
                } else {
                    append line [Inline $cell]
                }
                incr i
            }
            lappend out [TextLine $line]
        }
        lappend out .fi .RE
        return $out
    }
    foreach cells $body {
        lappend out ".TP 4" [TextLine [Inline [lindex $cells 0]]]
        set rest {}
        foreach cell [lrange $cells 1 end] {
            lappend rest [Inline $cell]
        }
        lappend out [TextLine [join $rest "; "]]
    }
    return $out
}

proc md2man::Convert {markdown} {
    set lines [split $markdown \n]
    set out {}
    if {![regexp {^<!-- man: (.*) -->$} [lindex $lines 0] -> th]} {
        error "the first line must be <!-- man: name section version source \"title\" -->"
    }
    lappend out {.\" Generated from doc/ostrel.md by tools/md2man.tcl: edit that file instead.}
    lappend out ".TH $th"
    # No hyphenation (it would split command words) and a ragged right margin.
    lappend out .nh {.ad l}
    set n [llength $lines]
    set i 1
    set inItem 0
    while {$i < $n} {
        set line [lindex $lines $i]
        incr i
        if {[string match "<!--*" $line]} {
            # a comment for the Markdown's editors, up to the line that closes it
            while {![string match "*-->*" $line] && $i < $n} {
                set line [lindex $lines $i]
                incr i
            }
            continue
        }
        if {[string match "```*" $line]} {
            lappend out .PP {.RS 4} .nf
            while {$i < $n && ![string match "```*" [lindex $lines $i]]} {
                lappend out [TextLine [Escape [lindex $lines $i]]]
                incr i
            }
            incr i
            lappend out .fi .RE
            set inItem 0
            continue
        }
        set inItem [expr {$inItem && ![regexp {^(#|\|)} $line]}]
        if {[regexp {^(#+) (.*)$} $line -> marks title]} {
            switch [string length $marks] {
                1 {}
                2 { lappend out ".SH [Arg [string toupper [Inline $title]]]" }
                3 { lappend out ".SS [Arg [Inline $title]]" }
                default { lappend out .PP "\\fB[Inline $title]\\fR" }
            }
            continue
        }
        if {[string match |* $line]} {
            set rows [list $line]
            while {$i < $n && [string match |* [lindex $lines $i]]} {
                lappend rows [lindex $lines $i]
                incr i
            }
            lappend out {*}[Table $rows]
            continue
        }
        if {[string trim $line] eq ""} {
            continue
        }
        # A paragraph or a list item runs to a blank line, a heading, a fence, a table or the
        # next item.
        if {[regexp {^- (.*)$} $line -> text]} {
            lappend out {.IP \(bu 3}
            set inItem 1
        } elseif {[regexp {^([0-9]+)\. (.*)$} $line -> number text]} {
            lappend out ".IP $number. 4"
            set inItem 1
        } elseif {$inItem && [regexp {^  +(.*)$} $line -> text]} {
            # an indented paragraph after a blank line continues the list item
            lappend out .IP
        } else {
            set text $line
            lappend out .PP
            set inItem 0
        }
        lappend out [TextLine [Inline [string trim $text]]]
        while {$i < $n} {
            set next [lindex $lines $i]
            if {[string trim $next] eq "" || [regexp {^(#+ |```|\||- |[0-9]+\. )} $next]} {
                break
            }
            lappend out [TextLine [Inline [string trim $next]]]
            incr i
        }
    }
    return [join $out \n]\n
}

# Runs every transcript of the Markdown (a code block whose lines begin "% ") and reports each
# command whose result or error message differs from the lines that follow it. Each section
# (between two headings) runs in a fresh interpreter that has loaded the package, in the folder
# dir. Blocks that show loading by hand ("% load ...") depend on the process and are skipped.
proc md2man::Examples {markdown dir} {
    file mkdir $dir
    cd $dir
    set failures 0
    set block {}
    set inBlock 0
    set child ""
    foreach line [split $markdown \n] {
        if {!$inBlock && [regexp {^#+ } $line] && $child ne ""} {
            interp delete $child
            set child ""
        }
        if {![string match "```*" $line]} {
            if {$inBlock} {
                lappend block $line
            }
            continue
        }
        set inBlock [expr {!$inBlock}]
        if {$inBlock || ![string match "% *" [lindex $block 0]]
                || [string match "% load *" [lindex $block 0]]} {
            set block {}
            continue
        }
        if {$child eq ""} {
            set child [interp create]
            $child eval {package require Ostrel}
        }
        incr failures [Transcript $child $block]
        set block {}
    }
    if {$child ne ""} {
        interp delete $child
    }
    return $failures
}

proc md2man::Transcript {child block} {
    set failures 0
    set n [llength $block]
    set i 0
    while {$i < $n} {
        set command [string range [lindex $block $i] 2 end]
        incr i
        while {![info complete $command] && $i < $n} {
            append command \n [lindex $block $i]
            incr i
        }
        set expected {}
        while {$i < $n && ![string match "% *" [lindex $block $i]]} {
            lappend expected [lindex $block $i]
            incr i
        }
        catch {$child eval $command} result
        if {$result ne [join $expected \n]} {
            puts stderr "% $command\ngave:\n$result\nand not:\n[join $expected \n]\n"
            incr failures
        }
    }
    return $failures
}

proc md2man::ReadFile {path} {
    set f [open $path r]
    fconfigure $f -encoding utf-8
    set text [read $f]
    close $f
    return $text
}

proc md2man::WriteFile {path text} {
    set f [open $path w]
    fconfigure $f -encoding utf-8 -translation lf
    puts -nonewline $f $text
    close $f
}

proc md2man::Main {argv} {
    # Programs started from here (groff, and cat in a transcript) are not ours: they must not
    # inherit a sanitizer runtime that the test suite preloads into tclsh.
    unset -nocomplain ::env(LD_PRELOAD)
    switch -- [lindex $argv 0] {
        -check {
            lassign [lrange $argv 1 end] source committed out
            WriteFile $out [Convert [ReadFile $source]]
            if {[ReadFile $out] ne [ReadFile $committed]} {
                puts stderr "$committed is not what $source gives (see $out):\
                        run tclsh8.6 tools/md2man.tcl $source $committed"
                exit 1
            }
        }
        -examples {
            lassign [lrange $argv 1 end] source dir
            if {[Examples [ReadFile $source] $dir] > 0} {
                exit 1
            }
        }
        -groff {
            set page [lindex $argv 1]
            if {[catch {exec groff -man -ww -z $page 2>@1} output] || $output ne ""} {
                puts stderr "groff warns about $page:\n$output"
                exit 1
            }
        }
        default {
            lassign $argv source page
            WriteFile $page [Convert [ReadFile $source]]
        }
    }
}

md2man::Main $argv
