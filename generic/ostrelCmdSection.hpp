// ostrelCmdSection.hpp --
//
//	The section subcommands that write, map and number a tensor's section: write, writechannel,
//	saturate, substitute, sequence and apply. Each takes the tensor, its section bounds and the
//	command's words with p the position of the subcommand word, checks every word before the one
//	call that acts, and leaves the usage message or its own message on failure.

#ifndef OSTREL_CMD_SECTION_HPP
#define OSTREL_CMD_SECTION_HPP

#include "ostrelInt.hpp"

namespace ostrel {

using SectionCmdProc = int (
    *)(Tcl_Interp *interp, Tensor *t, int *low, int *high, int objc, Tcl_Obj *const objv[], int p);

int WriteCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int WriteChannelCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int SaturateCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int SubstituteCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int SequenceCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int ApplyCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);

// The subcommand of this family that the word names, or null.
SectionCmdProc FindSectionCmd(Tcl_Obj *wordPtr);

} // namespace ostrel

#endif // OSTREL_CMD_SECTION_HPP
