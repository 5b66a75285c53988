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

#endif // OSTREL_FUZZ_HPP
