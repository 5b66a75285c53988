// interps.cpp --
//
//	Many interpreters in many threads at once, under the Thread package: long-lived workers,
//	each with its own interpreter, create tensors, compute with operators, products and
//	ostrel::expr, register and apply functions, write and read files of their own, and delete
//	child interpreters that hold tensors; meanwhile the main thread creates and deletes
//	interpreters in threads of their own and changes the product thread count. Run under
//	ThreadSanitizer, it finds races; under AddressSanitizer, leaks of interpreters deleted with
//	live tensors.

#include "fixture.hpp"

#include <unistd.h>

#include <cstdio>

namespace {

double
Halve(double x)
{
    return 0.5 * x;
}

double
Negate(double x)
{
    return -x;
}

// interpreg name halve|negate: registers one of the functions above for apply under the name.
int
InterpregCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    static const char *const kFuncNames[] = { "halve", "negate", nullptr };
    static double (*const kFuncs[])(double) = { Halve, Negate };
    int which;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "name function");
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[2], kFuncNames, "function", TCL_EXACT, &which) != TCL_OK) {
        return TCL_ERROR;
    }
    Ostrel_AddApplyFunc(Tcl_GetString(objv[1]), kFuncs[which]);
    return TCL_OK;
}

int
Interpreg_Init(Tcl_Interp *interp)
{
    Tcl_CreateObjCommand(interp, "interpreg", InterpregCmd, nullptr, nullptr);
    return TCL_OK;
}

// One round of work in an interpreter that has the package and interpreg loaded: the inputs a
// and b, the product want and a file name come from the caller's variables. Returns the number
// of operations; each wrong result counts in the variable bad.
const char kRound[] = R"(
    proc round {tag file} {
        global a b want wantQ bad
        set ops 0
        ostrel::create A -initial $a
        ostrel::create B -initial $b
        ostrel::create C -size {40 40}
        ostrel::create D -size {40 40}
        C = multensor A B {1 0}
        ostrel::expr {D(i,k) = A(i,j)*B(j,k)}
        if {[C] ne $want || ![D == tensor C]} {incr bad}
        # One product large enough to be shared out among the pool's threads.
        ostrel::create P -size {128 128}
        P sequence
        P *= scalar 0.001
        ostrel::create Q -size {128 128}
        Q = multensor P P {1 0}
        if {[Q] ne $wantQ} {incr bad}
        rename P {}
        rename Q {}
        incr ops 4
        D += scalar 1
        D *= tensor C
        D -= tensor A
        incr ops 7
        interpreg f$tag halve
        interpreg n$tag negate
        C apply f$tag
        C apply n$tag
        C apply fabs
        incr ops 5
        if {[lindex [C minmax] 0] < 0} {incr bad}
        foreach format {binary ascii} {
            A write $file $format
            ostrel::create E -initfile $file
            if {![E == tensor A]} {incr bad}
            E flipindices {0}
            E permuteindices {1 0}
            rename E {}
            incr ops 5
        }
        set n [llength [A listindices {0 1} where > scalar 0]]
        A put into arr if > 0
        if {[array size arr] != $n} {incr bad}
        unset -nocomplain arr
        lassign [A minmax -indices] low high
        if {[A section $low] > [A section $high]} {incr bad}
        incr ops 4
        interp create kid
        kid eval [list load $::lib Ostrel]
        kid eval {ostrel::create K -initial {{1 2} {3 4}}; K += scalar 1; K apply sqrt}
        interp delete kid
        incr ops 4
        foreach t {A B C D} {rename $t {}}
        return $ops
    }
)";

class InterpsTest : public OstrelTest
{};

TEST_F(InterpsTest, ThreadsCreateComputeAndDeleteInterpretersAtOnce)
{
    ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Result();
    ASSERT_EQ(Eval("package require Thread").rfind("error", 0), std::string::npos)
      << "the Thread package (tcl-thread) is needed";
    Tcl_StaticPackage(nullptr, "Interpreg", Interpreg_Init, nullptr);
    Tcl_SetVar(interp, "lib", OSTREL_LIBRARY, TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp, "round", kRound, TCL_GLOBAL_ONLY);
    std::string prefix =
      std::string(::testing::TempDir()) + "ostrel_interps_" + std::to_string(getpid()) + "_";
    Tcl_SetVar(interp, "prefix", prefix.c_str(), TCL_GLOBAL_ONLY);

    // The inputs hold multiples of 1/8, which every file format carries exactly; the product
    // every thread must get is computed here first.
    std::string script = R"(
        expr {srand(11)}
        foreach v {a b} {
            set $v {}
            for {set i 0} {$i < 40} {incr i} {
                set row {}
                for {set j 0} {$j < 40} {incr j} {
                    lappend row [expr {int(rand() * 64 - 32) / 8.0}]
                }
                lappend $v $row
            }
        }
        ostrel::create A -initial $a
        ostrel::create B -initial $b
        ostrel::create C -size {40 40}
        C = multensor A B {1 0}
        set want [C]
        ostrel::create P -size {128 128}
        P sequence
        P *= scalar 0.001
        ostrel::create Q -size {128 128}
        Q = multensor P P {1 0}
        set wantQ [Q]
        foreach t {A B C P Q} {rename $t {}}

        set setup [list [list set lib $lib]]
        foreach v {a b want wantQ round} {
            lappend setup [list set $v [set $v]]
        }
        set setup [join [concat $setup {
            {load $lib Ostrel}
            {load {} Interpreg}
            {set bad 0}
            {eval $round}
        }] \n]

        tsv::set interps ops 0
        tsv::set interps bad 0
        tsv::set interps done 0
        set workers 4
        set ids {}
        for {set w 0} {$w < $workers} {incr w} {
            lappend ids [thread::create -joinable [string map \
                [list @SETUP@ $setup @W@ $w @FILE@ [list $prefix$w]] {
                set ops 0
                # An error ends the worker's rounds and counts as a wrong result.
                if {[catch {
                    @SETUP@
                    for {set r 0} {$r < 20} {incr r} {
                        incr ops [round w@W@_$r @FILE@]
                    }
                    file delete @FILE@
                }]} {incr bad}
                tsv::incr interps ops $ops
                tsv::incr interps bad $bad
                tsv::incr interps done
            }]]
        }

        # Interpreters come and go in threads of their own while the workers run, each left
        # with live tensors when it is deleted.
        set created 0
        while {[tsv::get interps done] < $workers || $created < 6} {
            ostrel::threads [expr {1 + $created % 4}]
            set id [thread::create]
            thread::send $id $setup
            tsv::incr interps ops [thread::send $id [list round c$created $prefix$workers]]
            thread::send $id {ostrel::create Live -size {10 10}}
            tsv::incr interps bad [thread::send $id {set bad}]
            thread::release -wait $id
            incr created
        }
        foreach id $ids {
            thread::join $id
        }
        file delete $prefix$workers
        list $workers $created [tsv::get interps ops] [tsv::get interps bad]
    )";
    int saved = 0;
    ASSERT_EQ(Tcl_Eval(interp, "ostrel::threads"), TCL_OK);
    ASSERT_EQ(Tcl_GetInt(interp, Tcl_GetStringResult(interp), &saved), TCL_OK);
    std::string result = Eval(script);
    Tcl_Eval(interp, ("ostrel::threads " + std::to_string(saved)).c_str());
    int workers = 0, created = 0, ops = 0, bad = -1;
    ASSERT_EQ(std::sscanf(result.c_str(), "%d %d %d %d", &workers, &created, &ops, &bad), 4)
      << result;
    std::printf("interpreters: %d worker threads, %d interpreters created and deleted beside them, "
                "%d operations, %d wrong results\n",
                workers,
                created,
                ops,
                bad);
    EXPECT_EQ(bad, 0);
    EXPECT_GE(created, 6);
}

} // namespace
