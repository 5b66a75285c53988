// ostrelErrorCode.hpp --
//
//	Error codes of the script commands: every error a command of the package raises leaves an
//	-errorcode of {OSTREL class}, classified from the message at the command boundary, unless
//	Tcl itself (a list, a number, a channel, a lookup) already set one.

#ifndef OSTREL_ERRORCODE_HPP
#define OSTREL_ERRORCODE_HPP

#include "ostrel.h"

namespace ostrel {

// One row of the classifier: a Tcl glob pattern over the whole message and its class word.
struct ErrorClassRow
{
    const char *pattern;
    const char *cls;
};

// The rows in the order they are tried; the first match wins.
const ErrorClassRow *ErrorClassRows(int *count);

// The row a message falls under, or -1 when none matches.
int ClassifyMessage(const char *message);

// Sets the error code of a failed command (code TCL_ERROR) and returns code unchanged.
int FinishCommand(Tcl_Interp *interp, int code);

// The bodies of the script commands; the exported procedures wrap them in FinishCommand.
int InstanceCmdBody(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int CreateCmdBody(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ExistsCmdBody(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int ExprCmdBody(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

} // namespace ostrel

#endif // OSTREL_ERRORCODE_HPP
