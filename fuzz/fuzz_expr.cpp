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

// The shared tensors and a larger one.
const char kSetUp[] = R"(
    ostrel::create M -size {9 10}
    ostrel::expr {M(i,j) = v(i=(0,1,2,3,0,1,2,3,0)) * w(j=(0,1,2,0,1,2,0,1,2,2)) + 0.5}
)";

const char kTearDown[] = "foreach t [info commands ::*] {if {[ostrel::exists $t]} {rename $t {}}}";

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tcl_Interp *interp = FuzzInterp();
    FuzzRun(interp, kFuzzTensors);
    FuzzRun(interp, kSetUp);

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
    FuzzRun(interp, "foreach t {A B C v w u n s x z Z M} {$t}");
    for (Tcl_Obj *o : objv) {
        Tcl_DecrRefCount(o);
    }
    FuzzRun(interp, kTearDown);
    Tcl_ResetResult(interp);
    return 0;
}
