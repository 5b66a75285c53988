// ostrelCmdFile.cpp --
//
//	The file and channel sources of the commands: create's -initfile and -initchannel, and the
//	"file" and "channel" operands. Files are opened and closed here; channels named by a script
//	are found by name and never closed.

#include "ostrelIO.hpp"

namespace ostrel {

int
ReadTensorFromFile(Tcl_Interp *interp, Tcl_Obj *fileNamePtr, Tensor *t, bool unscaled)
{
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, fileNamePtr, "r", 0);
    if (!chan) {
        return Fail(interp, "Could not read file \"", fileNamePtr, "\"");
    }
    int status = ReadTensor(interp, t, chan, unscaled);
    // The reader's message, not the close's, is the one reported.
    Tcl_Close(nullptr, chan);
    return status;
}

namespace {

// The named channel when it is open for reading; the messages differ between create and the
// operands.
int
ReadableChannel(Tcl_Interp *interp, Tcl_Obj *namePtr, bool operand, Tcl_Channel *chan)
{
    int mode;
    *chan = Tcl_GetChannel(interp, Tcl_GetString(namePtr), &mode);
    if (!*chan) {
        return operand ? Fail(interp, "Channel \"", namePtr, "\" is not open")
                       : Fail(interp, "\"", namePtr, "\" is not an open I/O channel");
    }
    if (!(mode & TCL_READABLE)) {
        return operand ? Fail(interp, "Channel \"", namePtr, "\" is not readable")
                       : Fail(interp, "channel \"", namePtr, "\" is not open for reading");
    }
    return TCL_OK;
}

} // namespace

int
ReadTensorFromChannel(Tcl_Interp *interp, Tcl_Obj *channelNamePtr, Tensor *t, bool unscaled)
{
    Tcl_Channel chan;
    if (ReadableChannel(interp, channelNamePtr, false, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    return ReadTensor(interp, t, chan, unscaled);
}

// file fileName | channel channelName
int
ReadFileOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int k, Tensor *t)
{
    if (objc != k + 2) {
        return Fail(interp, "Only one file name allowed");
    }
    if (WordIs(objv[k], "file")) {
        return ReadTensorFromFile(interp, objv[k + 1], t);
    }
    Tcl_Channel chan;
    if (ReadableChannel(interp, objv[k + 1], true, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    return OstrelRead(interp, t, chan);
}

} // namespace ostrel
