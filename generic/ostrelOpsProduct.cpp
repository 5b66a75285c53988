// ostrelOpsProduct.cpp --
//
//	Contraction, multiplication and outer product (placeholder until they land).

#include "ostrelInt.hpp"

extern "C" int
OstrelContract(Tcl_Interp *interp, Tensor *, int, int *, Tensor *)
{
    return ostrel::Fail(interp, "contraction is not available yet");
}

extern "C" int
OstrelMultiply(Tcl_Interp *interp, Tensor *[2], int[2], Tensor *)
{
    return ostrel::Fail(interp, "multiplication is not available yet");
}

extern "C" int
OstrelOuterProduct(Tcl_Interp *interp, Tensor *[2], Tensor *)
{
    return ostrel::Fail(interp, "outer product is not available yet");
}
