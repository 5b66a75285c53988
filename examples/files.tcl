# files.tcl --
#
#	Files and channels: a tensor written as a binary and as an ASCII tensor file and as a NumPy
#	.npy file, several tensors one after another on one channel, a compressed channel made with
#	`zlib push`, and a pipe. Run it with the package on the path, giving the folder for the files
#	(a new temporary folder when none is given):
#	    TCLLIBPATH=build tclsh8.6 examples/files.tcl ?folder?
#	Look at the file sizes: a binary file is a short header and the element block.

source [file join [file dirname [info script]] helpers step.tcl]
package require Ostrel
set dir [outputFolder files]
puts "the files go to $dir"

step "a 2 x 3 int tensor to write" {
    ostrel::create T -type int -initial {{1 -2 3} {40 50 60}}
}
step "binary: magic T05, the order and each extent as 32-bit integers, then 6 x 4 bytes" {
    T write [file join $dir t.bin] binary
    file size [file join $dir t.bin]
}
step "ASCII: one number per line, the magic number and order first (T042: an int matrix)" {
    T write [file join $dir t.txt] ascii
    set f [open [file join $dir t.txt]]
    set lines [split [string trim [read $f]] \n]
    close $f
    set lines
}
step "either reads back as the same tensor, its type taken from the file" {
    ostrel::create B -initfile [file join $dir t.bin]
    ostrel::create A -initfile [file join $dir t.txt]
    list [B type] [B == tensor T] [A == tensor T]
}
step "a section written alone keeps every index: row 1 is a 1 x 3 tensor" {
    T section {1 *} write [file join $dir row.bin]
    ostrel::create R -initfile [file join $dir row.bin]
    list [R dimensions] [R]
}
step "NumPy's .npy: after its magic string a header that is a Python literal" {
    T write [file join $dir t.npy] npy
    set f [open [file join $dir t.npy] rb]
    set header [read $f 128]
    close $f
    string range $header [string first "{" $header] [string first "}" $header]
}
step "the file holds 128 header bytes and the 24 data bytes, and reads back as int" {
    ostrel::create N -initfile [file join $dir t.npy]
    list [file size [file join $dir t.npy]] [N type] [N dimensions] [N == tensor T]
}
step "a file operand reads a file into a section of an existing tensor" {
    ostrel::create D -size {2 3}
    D = file [file join $dir t.npy]
    D
}
step "several tensors on one channel: each read stops just after its own file" {
    set ch [open [file join $dir two.t] wb]
    T writechannel $ch binary
    R writechannel $ch ascii
    close $ch
    set ch [open [file join $dir two.t] rb]
    ostrel::create first -initchannel $ch
    ostrel::create second -initchannel $ch
    set atEnd [expr {[read $ch] eq ""}]
    close $ch
    list [first dimensions] [second dimensions] $atEnd
}
step "a compressed file: zlib push gzip on the channel, and gunzip to read it back" {
    ostrel::create big -size {100 100}
    big sequence
    set ch [open [file join $dir big.t.gz] wb]
    zlib push gzip $ch
    big writechannel $ch binary
    close $ch
    set ch [open [file join $dir big.t.gz] rb]
    zlib push gunzip $ch
    ostrel::create big2 -initchannel $ch
    close $ch
    list [expr {[file size [file join $dir big.t.gz]] < 100 * 100 * 8}] [big2 == tensor big]
}
step "a pipe: one end written, the other read, as any channel" {
    lassign [chan pipe] rd wr
    T writechannel $wr binary
    close $wr
    ostrel::create P -initchannel $rd
    close $rd
    P
}
step "a command pipeline works too: gzip -dc of the compressed file, read through |" {
    set ch [open |[list gzip -dc [file join $dir big.t.gz]] rb]
    ostrel::create big3 -initchannel $ch
    close $ch
    big3 == tensor big
}
step "the channel's options are as they were after a read or write" {
    set ch [open [file join $dir t.txt] r]
    set before [chan configure $ch -translation]
    ostrel::create again -initchannel $ch
    set after [chan configure $ch -translation]
    close $ch
    list $before $after
}
step "a file that is not a tensor file is refused" {
    set f [open [file join $dir junk.t] w]
    puts $f "hello"
    close $f
    ostrel::create J -initfile [file join $dir junk.t]
}
