// ostrelCmdStruct.hpp --
//
//	The tensor command's structural subcommands. Each handler takes the whole word vector
//	(w0 the tensor's name, w1 the subcommand), checks its words and leaves the message in the
//	interpreter result on failure.

#ifndef OSTREL_CMD_STRUCT_HPP
#define OSTREL_CMD_STRUCT_HPP

#include "ostrel.h"

namespace ostrel {

int FlipIndicesCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);
int PermuteIndicesCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);
int ReshapeCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);
int SwapCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);
int PermuteCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);
int DeleteCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);
int InsertCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[]);

} // namespace ostrel

#endif // OSTREL_CMD_STRUCT_HPP
