# install.tcl --
#
#	Installs the build into a temporary staging folder (DESTDIR) under another prefix and checks
#	what a user gets there: a fresh tclsh that has only the staged package folder on its path
#	loads Ostrel from it, the header and the manual are in place, and the example extension
#	builds against the staged header and library alone.
#	    tclsh8.6 install.tcl buildDir installDir sourceDir cmake cc tclIncludeDir tclStubLibrary
#	        ?compilerFlag ...?
#	installDir is the package folder as the build has it, relative to the prefix or absolute;
#	the compiler flags are added when the example extension is built.
#	Exits 1 with the reason on the first failure.

set flags [lassign $argv build installDir source cmake cc tclInclude tclStub]

proc fail {message} {
    puts "install: $message"
    exit 1
}

# Programs that are not Tcl run without the sanitizer runtimes a sanitizer build preloads.
proc run {args} {
    if {[catch {exec env -u LD_PRELOAD {*}$args 2>@1} output]} {
        fail "[join $args] failed:\n$output"
    }
    return $output
}

set stage [file join $build install-stage]
set prefix /opt/ostrel-staged
file delete -force $stage
set env(DESTDIR) $stage
run $cmake --install $build --prefix $prefix
unset env(DESTDIR)

set root $stage$prefix
if {[file pathtype $installDir] eq "absolute"} {
    set pkgDir $stage$installDir
} else {
    set pkgDir [file join $root $installDir]
}
foreach file [list [file join $pkgDir libostrel40.so] [file join $pkgDir pkgIndex.tcl]] {
    if {![file isfile $file]} {
        fail "$file was not installed"
    }
}

# The header, as it is in the sources.
proc contents {file} {
    set f [open $file rb]
    set data [read $f]
    close $f
    return $data
}
set header [file join $root include ostrel.h]
if {![file isfile $header] || [contents $header] ne [contents [file join $source generic ostrel.h]]} {
    fail "$header is missing or differs from generic/ostrel.h"
}
# The manual, when the sources have it.
if {[file exists [file join $source doc ostrel.n]]} {
    set man [file join $root share man mann ostrel.n]
    if {![file isfile $man]} {
        fail "$man was not installed"
    }
}

# A fresh interpreter whose only extra package folder is the staged one: it must load the staged
# library, not the build's.
set env(TCLLIBPATH) [list [file dirname $pkgDir]]
set script {
    package require Ostrel
    ostrel::create A -initial {1 2 3}
    ostrel::create s -size {}
    s = contraction A {0}
    foreach pair [info loaded] {
        if {[lindex $pair 1] eq "Ostrel"} {
            set library [lindex $pair 0]
        }
    }
    puts [list [package present Ostrel] [s] $library]
}
if {[catch {exec [info nameofexecutable] << $script 2>@1} output]} {
    fail "the staged package does not load:\n$output"
}
lassign $output version sum library
if {$version ne "4.0" || $sum != 6.0} {
    fail "the staged package gives \"$output\""
}
if {[file normalize $library] ne [file normalize [file join $pkgDir libostrel40.so]]} {
    fail "the library loaded is $library, not the staged one"
}

# The example extension, compiled as its README says, against the staged tree only.
set ext [file join $stage libostrelsum.so]
run $cc -shared -fPIC -DUSE_TCL_STUBS {*}$flags -I[file join $root include] -I$tclInclude \
    [file join $source examples capi ostrelsum.c] -o $ext \
    -L$pkgDir -lostrel40 $tclStub -Wl,-rpath,$pkgDir
set script [string map [list @EXT@ $ext] {
    load @EXT@ Ostrelsum
    ostrelsum::ramp r 4
    set sum [ostrelsum::sum r]
    rename r {}
    puts $sum
}]
if {[catch {exec [info nameofexecutable] << $script 2>@1} output] || $output != 6.0} {
    fail "the example extension built against the staged tree gives:\n$output"
}

file delete -force $stage
puts "install: the staged tree under $prefix works"
