// ostrelConv.cpp --
//
//	The index-notation expression language behind ostrel::expr (placeholder until it lands).

#include "ostrelInt.hpp"

extern "C" int
OstrelExprCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[])
{
    return ostrel::Fail(interp, "ostrel::expr is not available yet");
}
