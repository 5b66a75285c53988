// fuzz.hpp --
//
//	What the libFuzzer targets share: one interpreter with the package loaded, kept for the
//	whole run.

#ifndef OSTREL_FUZZ_HPP
#define OSTREL_FUZZ_HPP

#include <tcl.h>

#include <cstdio>
#include <cstdlib>

extern "C" int Ostrel_Init(Tcl_Interp *interp);

inline Tcl_Interp *
FuzzInterp()
{
    static Tcl_Interp *interp = [] {
        Tcl_Interp *i = Tcl_CreateInterp();
        if (Ostrel_Init(i) != TCL_OK) {
            std::fprintf(stderr, "Ostrel_Init: %s\n", Tcl_GetStringResult(i));
            std::abort();
        }
        return i;
    }();
    return interp;
}

// Small tensors of every element type, shape and order, named by single letters so that short
// inputs reach them; each target adds its own and makes them afresh for every input.
inline constexpr char kFuzzTensors[] = R"(
    ostrel::create A -initial {{1 2 3} {4 5 6} {7 8 9}}
    ostrel::create B -type float -initial {{1.5 -2} {0 4} {8 1e30}}
    ostrel::create C -type int -initial {{{1 -2} {3 4}} {{-5 6} {7 -2147483648}}}
    ostrel::create v -initial {1 0 -1 2}
    ostrel::create w -type byte -initial {0 1 255}
    ostrel::create u -type short -initial {65535 0 7}
    ostrel::create n -type unsigned -initial {4294967295 0 3}
    ostrel::create s -initial 2.5
    ostrel::create x -type int -size {}
    ostrel::create z -size 0
    ostrel::create Z -type byte -size {2 0 3}
)";

// Runs a script that must succeed (a target's set-up or tear-down); aborts otherwise.
inline void
FuzzRun(Tcl_Interp *interp, const char *script)
{
    if (Tcl_Eval(interp, script) != TCL_OK) {
        std::fprintf(stderr, "set-up failed: %s\n", Tcl_GetStringResult(interp));
        std::abort();
    }
}

#endif // OSTREL_FUZZ_HPP
