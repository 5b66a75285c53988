// ostrelCmdOperand.cpp --
//
//	Operator forms of the tensor command (placeholder until they land).

#include "ostrelInt.hpp"

namespace ostrel {

int
OperatorCmd(Tcl_Interp *interp, Tensor *, int *, int *, int, Tcl_Obj *const objv[], int)
{
    return InstanceUsage(interp, objv[0]);
}

} // namespace ostrel
