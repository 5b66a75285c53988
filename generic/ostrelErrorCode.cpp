// ostrelErrorCode.cpp --
//
//	The error codes of the script commands. Every message of the package is made with its class
//	(Fail), as the Tcl core sets -errorcode beside its own messages, and -errorcode becomes
//	{OSTREL class}. A message of Tcl's own that the package passes through keeps the code Tcl
//	gave it; a reader's file that does not read gives Tcl's message the class FILE (FileError).
//
//	Classes:
//	  ARGS    wrong words: usage, missing or extra arguments, unknown options and keywords
//	  SYNTAX  malformed text: ostrel::expr statements, cross-section items
//	  INDEX   index values and index numbers out of range, repeated or unmatched
//	  SHAPE   orders, extents and sizes that do not fit together
//	  TYPE    an element type an operation does not take
//	  VALUE   other argument values an operation refuses
//	  NAME    tensors, commands, functions and images named that are missing or already taken
//	  FILE    files and channels: opening, reading, writing, bad contents
//	  NOMEM   memory that could not be had
//	  ERROR   a failure without a code (a message made without its class)

#include "ostrelErrorCode.hpp"
#include "ostrelOwn.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel {

// Reading the options starts the error's trace as a side effect; the saved state undoes that, so
// the trace Tcl builds when the command returns reads as it would without the look.
Tcl_Obj *
ErrorCodeOf(Tcl_Interp *interp)
{
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
    Tcl_Obj *copyPtr = nullptr;
    {
        ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
        ObjRef key(Tcl_NewStringObj("-errorcode", -1));
        Tcl_Obj *codePtr = nullptr;
        if (Tcl_DictObjGet(nullptr, options.get(), key.get(), &codePtr) == TCL_OK && codePtr &&
            std::strcmp(Tcl_GetString(codePtr), "NONE") != 0) {
            copyPtr = Tcl_DuplicateObj(codePtr);
        }
    }
    Tcl_RestoreInterpState(interp, state);
    return copyPtr;
}

int
FinishCommand(Tcl_Interp *interp, int code)
{
    if (code != TCL_ERROR) {
        return code;
    }
    ObjRef codePtr(ErrorCodeOf(interp));
    if (!codePtr.get()) {
#ifdef OSTREL_STRICT_ERRORCODES
        std::fprintf(stderr,
                     "Ostrel: no error class for the message \"%s\"\n",
                     Tcl_GetString(Tcl_GetObjResult(interp)));
        std::abort();
#endif
        Tcl_SetErrorCode(interp, "OSTREL", "ERROR", nullptr);
    }
    return code;
}

} // namespace ostrel

extern "C" int
Ostrel_FinishCommand(Tcl_Interp *interp, int code)
{
    return ostrel::FinishCommand(interp, code);
}
