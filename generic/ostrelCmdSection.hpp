// ostrelCmdSection.hpp --
//
//	The section subcommands that write, map and number a tensor's section: write, writechannel,
//	saturate, substitute, sequence and apply. Each takes the tensor, its section bounds and the
//	command's words with p the position of the subcommand word, checks every word before the one
//	call that acts, and leaves the usage message or its own message on failure.

#ifndef OSTREL_CMD_SECTION_HPP
#define OSTREL_CMD_SECTION_HPP

#include "ostrel.h"

namespace ostrel {

// The section subcommands of this file; each takes the tensor, the section's bounds, the words
// and the position p of its own word.
int WriteCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int WriteChannelCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int SaturateCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int SubstituteCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int SequenceCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);
int ApplyCmd(Tcl_Interp *, Tensor *, int *, int *, int, Tcl_Obj *const[], int);

} // namespace ostrel

#endif // OSTREL_CMD_SECTION_HPP
