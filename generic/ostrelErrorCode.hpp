// ostrelErrorCode.hpp --
//
//	Error codes of the script commands: every error a command of the package raises leaves an
//	-errorcode of {OSTREL class}. The class is set with the message, where it is made (Fail);
//	a message of Tcl's own that a command passes through keeps the code Tcl gave it. What is
//	left for the command boundary is the check that a failure has a code at all.

#ifndef OSTREL_ERRORCODE_HPP
#define OSTREL_ERRORCODE_HPP

#include "ostrel.h"

namespace ostrel {

// A copy of the -errorcode of the failure in progress (reference count 0), or null when none is
// set. Leaves the interpreter's state as it was.
Tcl_Obj *ErrorCodeOf(Tcl_Interp *interp);

// Ends a command: a failure (code TCL_ERROR) that carries no error code is a message made
// without its class, which the strict build aborts on and others give {OSTREL ERROR}. Returns
// code unchanged.
int FinishCommand(Tcl_Interp *interp, int code);

} // namespace ostrel

#endif // OSTREL_ERRORCODE_HPP
