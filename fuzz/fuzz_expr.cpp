// fuzz_expr.cpp --
//
//	libFuzzer target for ostrel::expr: the input's bytes, split into words at each 0x01 byte,
//	are the arguments of one invocation over a fixed set of small tensors of every element
//	type, shape and order, made afresh for every input. Bad input must end in a message, never
//	in a crash, a leak or undefined behaviour, and nothing may be read or written outside a
//	block.

#include "fuzz.hpp"

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Tensors named by single letters, so that short inputs reach them.
const char kSetUp[] = R"(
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
    ostrel::create M -size {9 10}
    ostrel::expr {M(i,j) = v(i=(0,1,2,3,0,1,2,3,0)) * w(j=(0,1,2,0,1,2,0,1,2,2)) + 0.5}
)";

const char kTearDown[] = "foreach t [info commands ::*] {if {[ostrel::exists $t]} {rename $t {}}}";

void
Run(Tcl_Interp *interp, const char *script)
{
    if (Tcl_Eval(interp, script) != TCL_OK) {
        std::fprintf(stderr, "set-up failed: %s\n", Tcl_GetStringResult(interp));
        std::abort();
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tcl_Interp *interp = FuzzInterp();
    Run(interp, kSetUp);

    std::vector<Tcl_Obj *> objv;
    objv.push_back(Tcl_NewStringObj("ostrel::expr", -1));
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0x01) {
            objv.push_back(Tcl_NewStringObj(reinterpret_cast<const char *>(data) + start,
                                            static_cast<int>(i - start)));
            start = i + 1;
        }
    }
    for (Tcl_Obj *o : objv) {
        Tcl_IncrRefCount(o);
    }
    int code = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), 0);
    if (code != TCL_OK && code != TCL_ERROR) {
        std::abort();
    }
    // Every tensor must still read back in full.
    Run(interp, "foreach t {A B C v w u n s x z Z M} {$t}");
    for (Tcl_Obj *o : objv) {
        Tcl_DecrRefCount(o);
    }
    Run(interp, kTearDown);
    Tcl_ResetResult(interp);
    return 0;
}
